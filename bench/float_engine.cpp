// Times the float objects directly, until the interpreter can run nbody.zv: the same
// n-body simulation (200,000 steps of five bodies) once with every value a float object
// and every operation a call of the float type's number slots, as the evaluation loop
// makes them, and once on plain doubles for reference. Both must end in the same energy.
// Prints the best time of several runs of each, in milliseconds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "zelvan.h"

namespace {

// Whole seconds and nanoseconds are joined into milliseconds: 2 s and 500,000,000 ns give 2000 +
// 500 = 2500. The monotonic clock is not moved when the system time is set, so differences between
// two readings stay valid.
double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

constexpr double kPi = 3.14159265358979323;
// With masses scaled by 4 * pi * pi, distances in astronomical units and times in years, the
// gravitational constant becomes 1, which is why no formula below carries one.
constexpr double kSolarMass = 4 * kPi * kPi;
constexpr double kDaysPerYear = 365.24;
constexpr int kBodies = 5;
constexpr int kSteps = 200000;

struct Start {
    double x, y, z, vx, vy, vz, mass;
};
// Velocities are per day and masses relative to the first body; make_bodies() converts both. The
// first body's zero velocity is a placeholder that make_bodies() replaces.
constexpr Start kStart[kBodies] = {
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
    {4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03,
     7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04},
    {8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03,
     4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04},
    {1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03,
     2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05},
    {1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03,
     1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05},
};

// ---- Plain doubles ----------------------------------------------------------------------

struct Body {
    double x, y, z, vx, vy, vz, mass;
};

// Scales the table to years and solar-mass units, then gives body 0 the velocity that cancels the
// momentum of the others, so the system as a whole does not drift. Both simulations start from
// this result.
void make_bodies(Body* b) {
    for (int i = 0; i < kBodies; i++) {
        const Start& s = kStart[i];
        b[i] = {s.x, s.y, s.z, s.vx * kDaysPerYear, s.vy * kDaysPerYear, s.vz * kDaysPerYear, s.mass * kSolarMass};
    }
    // Body 0 still has zero velocity here, so it adds nothing to the sums. Its mass is 1.0 *
    // kSolarMass, hence the division by kSolarMass below.
    double px = 0, py = 0, pz = 0;
    for (int i = 0; i < kBodies; i++) {
        px += b[i].vx * b[i].mass;
        py += b[i].vy * b[i].mass;
        pz += b[i].vz * b[i].mass;
    }
    b[0].vx = -px / kSolarMass;
    b[0].vy = -py / kSolarMass;
    b[0].vz = -pz / kSolarMass;
}

// Kinetic energy of each body minus the potential energy of each pair. Starting j at i + 1 takes a
// pair once: ten pairs for five bodies.
double energy(const Body* b) {
    double e = 0.0;
    for (int i = 0; i < kBodies; i++) {
        e += 0.5 * b[i].mass * (b[i].vx * b[i].vx + b[i].vy * b[i].vy + b[i].vz * b[i].vz);
        for (int j = i + 1; j < kBodies; j++) {
            double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
            e -= (b[i].mass * b[j].mass) / std::pow(dx * dx + dy * dy + dz * dz, 0.5);
        }
    }
    return e;
}

// The reference run. main() compares its energy with that of run_objects() for exact equality, so
// the order and grouping of the arithmetic must stay the same in both: a regrouped sum can round
// differently.
double run_plain() {
    Body b[kBodies];
    make_bodies(b);
    const double dt = 0.01;
    for (int step = 0; step < kSteps; step++) {
        // Velocities of all pairs are finished before any position moves, so every pair in a step
        // sees the positions from the start of that step. The position loop then uses the new
        // velocities.
        for (int i = 0; i < kBodies; i++) {
            for (int j = i + 1; j < kBodies; j++) {
                double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
                double d2 = dx * dx + dy * dy + dz * dz;
                // This is dt divided by the cube of the distance. With d2 = 4 the root is 2, the
                // divisor 8 and mag 0.01 / 8 = 0.00125; multiplying by dx later turns it into the
                // x part of an inverse-square pull.
                double mag = dt / (d2 * std::pow(d2, 0.5));
                double bm = b[i].mass * mag, b2m = b[j].mass * mag;
                b[i].vx -= dx * b2m;
                b[i].vy -= dy * b2m;
                b[i].vz -= dz * b2m;
                b[j].vx += dx * bm;
                b[j].vy += dy * bm;
                b[j].vz += dz * bm;
            }
        }
        for (int i = 0; i < kBodies; i++) {
            b[i].x += dt * b[i].vx;
            b[i].y += dt * b[i].vy;
            b[i].z += dt * b[i].vz;
        }
    }
    return energy(b);
}

// ---- Float objects ----------------------------------------------------------------------

ZvNumberSlots* nb;

// Returns its argument so that it can wrap a call in place. A null result ends the process, which
// is why the callers have no clean-up path for failed operations.
ZvObject* check(ZvObject* o) {
    if (!o) {
        std::fprintf(stderr, "float bench: an operation failed\n");
        std::exit(1);
    }
    return o;
}

// A binary slot applied to two floats; the new reference is the caller's.
ZvObject* op(ZvBinaryFn f, ZvObject* a, ZvObject* b) { return check(f(a, b)); }

// Takes over the caller's reference to value and releases the one the slot held. The slot is
// overwritten before the old object is released, so it never points at an object already given up.
void assign(ZvObject** slot, ZvObject* value) {
    ZvObject* old = *slot;
    *slot = value;
    Zv_DECREF(old);
}

// Each field owns one reference, replaced through assign() during the run and released at the end
// of run_objects().
struct ObjBody {
    ZvObject *x, *y, *z, *vx, *vy, *vz, *mass;
};

double run_objects() {
    ObjBody b[kBodies];
    Body start[kBodies];
    make_bodies(start);
    for (int i = 0; i < kBodies; i++) {
        b[i] = {ZvFloat_FromDouble(start[i].x),  ZvFloat_FromDouble(start[i].y),  ZvFloat_FromDouble(start[i].z),
                ZvFloat_FromDouble(start[i].vx), ZvFloat_FromDouble(start[i].vy), ZvFloat_FromDouble(start[i].vz),
                ZvFloat_FromDouble(start[i].mass)};
    }
    // The two constants are made once and shared by all steps, so the loop measures the arithmetic
    // and not their creation.
    ZvObject* dt = ZvFloat_FromDouble(0.01);
    ZvObject* half = ZvFloat_FromDouble(0.5);
    for (int step = 0; step < kSteps; step++) {
        for (int i = 0; i < kBodies; i++) {
            for (int j = i + 1; j < kBodies; j++) {
                // Each slot call returns a new reference, so every intermediate value gets a
                // matching Zv_DECREF after its last use. Missing one would leak an object per pair
                // and step, two million in a run.
                ZvObject* dx = op(nb->nb_sub, b[i].x, b[j].x);
                ZvObject* dy = op(nb->nb_sub, b[i].y, b[j].y);
                ZvObject* dz = op(nb->nb_sub, b[i].z, b[j].z);
                ZvObject* xx = op(nb->nb_mul, dx, dx);
                ZvObject* yy = op(nb->nb_mul, dy, dy);
                ZvObject* s1 = op(nb->nb_add, xx, yy);
                Zv_DECREF(xx);
                Zv_DECREF(yy);
                ZvObject* zz = op(nb->nb_mul, dz, dz);
                ZvObject* d2 = op(nb->nb_add, s1, zz);
                Zv_DECREF(s1);
                Zv_DECREF(zz);
                // The power slot takes three arguments and so cannot go through op(). Zv_None
                // fills the place of the modulus.
                ZvObject* root = check(nb->nb_pow(d2, half, Zv_None));
                ZvObject* den = op(nb->nb_mul, d2, root);
                Zv_DECREF(root);
                Zv_DECREF(d2);
                ZvObject* mag = op(nb->nb_truediv, dt, den);
                Zv_DECREF(den);
                ZvObject* bm = op(nb->nb_mul, b[i].mass, mag);
                ZvObject* b2m = op(nb->nb_mul, b[j].mass, mag);
                Zv_DECREF(mag);
                // The entries of d are borrowed from dx, dy and dz, which are released only after
                // the loop. vi and vj hold addresses of the fields, because assign() has to
                // replace the pointers themselves.
                ZvObject* d[3] = {dx, dy, dz};
                ZvObject** vi[3] = {&b[i].vx, &b[i].vy, &b[i].vz};
                ZvObject** vj[3] = {&b[j].vx, &b[j].vy, &b[j].vz};
                for (int k = 0; k < 3; k++) {
                    ZvObject* t = op(nb->nb_mul, d[k], b2m);
                    // The subtraction reads the old velocity before assign() releases it, and the
                    // new reference passes straight into the field.
                    assign(vi[k], op(nb->nb_sub, *vi[k], t));
                    Zv_DECREF(t);
                    t = op(nb->nb_mul, d[k], bm);
                    assign(vj[k], op(nb->nb_add, *vj[k], t));
                    Zv_DECREF(t);
                }
                Zv_DECREF(bm);
                Zv_DECREF(b2m);
                Zv_DECREF(dx);
                Zv_DECREF(dy);
                Zv_DECREF(dz);
            }
        }
        for (int i = 0; i < kBodies; i++) {
            ZvObject** p[3] = {&b[i].x, &b[i].y, &b[i].z};
            // Borrowed copies of the velocity pointers are enough here, since this loop replaces
            // position fields only.
            ZvObject* v[3] = {b[i].vx, b[i].vy, b[i].vz};
            for (int k = 0; k < 3; k++) {
                ZvObject* t = op(nb->nb_mul, dt, v[k]);
                assign(p[k], op(nb->nb_add, *p[k], t));
                Zv_DECREF(t);
            }
        }
    }
    Body end[kBodies];
    for (int i = 0; i < kBodies; i++) {
        // The numbers are copied out while the objects are still held; the references go right
        // after. The energy is then computed on plain doubles, so a difference can come only from
        // the simulation.
        end[i] = {ZvFloat_AS_DOUBLE(b[i].x),  ZvFloat_AS_DOUBLE(b[i].y),  ZvFloat_AS_DOUBLE(b[i].z),
                  ZvFloat_AS_DOUBLE(b[i].vx), ZvFloat_AS_DOUBLE(b[i].vy), ZvFloat_AS_DOUBLE(b[i].vz),
                  ZvFloat_AS_DOUBLE(b[i].mass)};
        for (ZvObject* o : {b[i].x, b[i].y, b[i].z, b[i].vx, b[i].vy, b[i].vz, b[i].mass}) Zv_DECREF(o);
    }
    Zv_DECREF(dt);
    Zv_DECREF(half);
    return energy(end);
}

// Keeps the shortest time, as other load on the machine can only lengthen a run. The result is
// that of the last run; each run starts again from kStart.
template <class F>
double best_of(int runs, F f, double* result) {
    double best = 1e300;
    for (int r = 0; r < runs; r++) {
        double t0 = now_ms();
        *result = f();
        double t = now_ms() - t0;
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main() {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    // run_objects() reaches the slots through this pointer, so it must be set before the first
    // timed object run.
    nb = ZvFloat_Type.tp_number_slots;
    double plain_energy, object_energy;
    double plain_ms = best_of(5, run_plain, &plain_energy);
    double object_ms = best_of(5, run_objects, &object_energy);
    std::printf("nbody %d steps: float objects %.1f ms, plain doubles %.1f ms (ratio %.1f)\n", kSteps, object_ms,
                plain_ms, object_ms / plain_ms);
    std::printf("energy %.9f %s\n", object_energy, object_energy == plain_energy ? "(same as plain)" : "(DIFFERS)");
    // The comparison is exact, without a tolerance, and the exit status lets a script use the
    // benchmark as a check.
    return object_energy == plain_energy ? 0 : 1;
}
