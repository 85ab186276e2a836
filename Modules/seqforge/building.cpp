// The iterators that filter, slice, repeat, chain or merge other iterators: cycle,
// dropwhile, takewhile, islice, starmap, chain, compress, filterfalse, count, repeat and
// zip_longest.
#include "seqforge.hpp"

namespace seqforge {

namespace {

// The next item of an input iterator through its type's slot (ZvObject_GetIter made sure
// there is one); NULL at the end or on an error. Iterators over iterators nest in the C
// stack, one frame per link of a chain, so a chain too deep for the stack is refused.
inline ZvObject* next_of(ZvObject* it) {
    // The callers in this file hand a null on as their own null, so an error left pending by the
    // input reaches the program unchanged.
    ZvThreadState* ts = _ZvThreadState_Current;
    if (ts && _Zv_CStackLow(ts)) [[unlikely]] {
        ZvErr_SetString(ZvExc_RuntimeError, "maximum recursion depth exceeded");
        return nullptr;
    }
    return Zv_TYPE(it)->tp_next(it);
}

// Constructors of the module's own types refuse keywords; subclasses may take their own.
bool refuse_keywords(ZvTypeInstance* type, ZvTypeInstance* own, const char* name, ZvObject* kwds) {
    return type != own || _ZvArg_NoKeywords(name, kwds);
}

// 1 when the predicate holds for item, 0 when not, -1 on an error. None and bool stand
// for the truth of the item itself.
int predicate_holds(ZvObject* predicate, ZvObject* item, bool plain_truth_allowed) {
    if (plain_truth_allowed && (predicate == Zv_None || predicate == reinterpret_cast<ZvObject*>(&ZvBool_Type)))
        return ZvObject_IsTrue(item);
    // The item stays owned by the caller, which returns or releases it according to the answer. A
    // predicate that raises and a verdict whose truth test raises both give -1, with the error
    // left pending.
    Ref verdict = Ref::steal(ZvObject_CallFunctionObjArgs(predicate, item, nullptr));
    if (!verdict) return -1;
    return ZvObject_IsTrue(verdict.get());
}

// The shape shared by dropwhile, takewhile, starmap and filterfalse: a callable and an
// iterator over the input, built from exactly two positional arguments.
struct CallAndIter {
    // The object header has to come first, since the methods cast between ZvObject* and this
    // struct.
    ZV_OBJECT_HEAD
    ZvObject* function;
    ZvObject* iterator;
    // starmap and filterfalse leave it alone. The constructor does not set it, so the code counts
    // on alloc handing out zeroed memory.
    Zv_ssize_t flag;  // dropwhile: dropping done; takewhile: stopped
};

// Own is the module's type that an instantiation builds, which lets one body serve four
// constructors. kwname goes into the refusal of keywords, name into the error about the number of
// arguments.
template <ZvTypeInstance* Own>
ZvObject* call_and_iter_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds, const char* kwname,
                            const char* name) {
    if (!refuse_keywords(type, Own, kwname, kwds)) return nullptr;
    ZvObject *function, *iterable;
    if (!ZvArg_UnpackTuple(args, name, 2, 2, &function, &iterable)) return nullptr;
    // The iterator is opened before the object exists, so an argument that cannot be iterated
    // fails with nothing half built.
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    CallAndIter* self = alloc<CallAndIter>(type);
    if (!self) return nullptr;
    // The argument tuple merely lends the function, so the object takes a reference of its own;
    // the iterator's reference is already owned and just moves over.
    self->function = Ref::borrow(function).release();
    self->iterator = it.release();
    return reinterpret_cast<ZvObject*>(self);
}

CallAndIter* as_call_and_iter(ZvObject* o) { return reinterpret_cast<CallAndIter*>(o); }

// The four types built on CallAndIter share this pair. Both must name the same fields: one missing
// here would leak, and one missing from the traversal would hide a reference from the cycle
// collector.
constexpr auto call_and_iter_destroy = destroy_fields<CallAndIter, &CallAndIter::function, &CallAndIter::iterator>;
constexpr auto call_and_iter_traverse = visit_fields<CallAndIter, &CallAndIter::function, &CallAndIter::iterator>;

// ---- cycle ------------------------------------------------------------------------------

struct Cycle {
    ZV_OBJECT_HEAD
    ZvObject* iterator;
    // It grows while replaying is 0 and stays as it is afterwards, so a replay does not append to
    // the list it is walking.
    ZvObject* saved;  // list of the items of the first pass
    int replaying;
};

ZvObject* cycle_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (!refuse_keywords(type, &CycleType, "cycle()", kwds)) return nullptr;
    ZvObject* iterable;
    if (!ZvArg_UnpackTuple(args, "cycle", 1, 1, &iterable)) return nullptr;
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    // The list is filled item by item in cycle_next, so the input is not read here and an endless
    // one does no harm at construction.
    Ref saved = Ref::steal(ZvList_New(0));
    if (!saved) return nullptr;
    Cycle* self = alloc<Cycle>(type);
    if (!self) return nullptr;
    self->iterator = it.release();
    self->saved = saved.release();
    return reinterpret_cast<ZvObject*>(self);
}

// For the input a, b the first two calls save and return a and b. The third finds the input ended,
// puts an iterator over saved in its place, loops and returns a. Later passes end the same way,
// each opening a new iterator over the list.
ZvObject* cycle_next(ZvObject* op) {
    Cycle* c = reinterpret_cast<Cycle*>(op);
    for (;;) {
        // Held for the call: a nested call may put a fresh iterator in its place.
        Ref it = Ref::borrow(c->iterator);
        ZvObject* item = ZvIter_Next(it.get());
        if (item) {
            // Saving comes before returning: an item that cannot be saved is released and the call
            // fails, so no item is handed out that the replay would lack.
            if (!c->replaying && ZvList_Append(c->saved, item) < 0) {
                Zv_DECREF(item);
                return nullptr;
            }
            return item;
        }
        // The end may arrive with StopIteration pending, which must be cleared before the replay
        // goes on. Any other error goes to the caller and leaves the iterator in place.
        if (ZvErr_Occurred()) {
            if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) return nullptr;
            ZvErr_Clear();
        }
        // Without this test an empty input would make the loop open empty replays for ever.
        if (ZvList_GET_SIZE(c->saved) == 0) return nullptr;
        Ref replay = Ref::steal(ZvObject_GetIter(c->saved));
        if (!replay) return nullptr;
        // old takes over the field's reference and drops it at the end of the loop body, when the
        // new iterator is already stored.
        Ref old = Ref::steal(c->iterator);
        c->iterator = replay.release();
        c->replaying = 1;
    }
}

// ---- dropwhile and takewhile ------------------------------------------------------------

ZvObject* dropwhile_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return call_and_iter_new<&DropwhileType>(type, args, kwds, "dropwhile()", "dropwhile");
}

// With the predicate x < 3 and the input 1, 4, 2, the 1 is released, the 4 sets flag and is
// returned, and the 2 follows without a call of the predicate.
ZvObject* dropwhile_next(ZvObject* op) {
    CallAndIter* d = as_call_and_iter(op);
    for (;;) {
        ZvObject* item = next_of(d->iterator);
        if (!item || d->flag) return item;
        int ok = predicate_holds(d->function, item, false);
        if (ok == 0) {
            d->flag = 1;
            return item;
        }
        // A true answer and an error both discard the item. After an error flag is still 0, so a
        // further call goes on dropping from the next item.
        Zv_DECREF(item);
        if (ok < 0) return nullptr;
    }
}

ZvObject* takewhile_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return call_and_iter_new<&TakewhileType>(type, args, kwds, "takewhile()", "takewhile");
}

// The item that fails the predicate has already left the input and is released. With x < 3 and the
// input 1, 4, 2, the 1 is returned, the 4 is lost, and the 2 is still there for other users of the
// same iterator.
ZvObject* takewhile_next(ZvObject* op) {
    CallAndIter* t = as_call_and_iter(op);
    if (t->flag) return nullptr;
    ZvObject* item = next_of(t->iterator);
    if (!item) return nullptr;
    int ok = predicate_holds(t->function, item, false);
    if (ok > 0) return item;
    Zv_DECREF(item);
    // Just a false answer stops the iterator for good. After an error, or after the input's end, a
    // later call asks the input again.
    if (ok == 0) t->flag = 1;
    return nullptr;
}

// ---- islice -----------------------------------------------------------------------------

struct Islice {
    ZV_OBJECT_HEAD
    ZvObject* iterator;
    // Between calls count never exceeds next; islice_next drops next - count items before it
    // yields one.
    Zv_ssize_t next;   // position of the next item to yield
    Zv_ssize_t stop;   // -1: no limit
    Zv_ssize_t step;
    // Skipped and yielded items count alike.
    Zv_ssize_t count;  // items consumed so far
};

// An islice bound: None gives none_value; anything that is not an int in range counts
// as -1, which every caller refuses.
Zv_ssize_t slice_bound(ZvObject* o, Zv_ssize_t none_value) {
    if (o == Zv_None) return none_value;
    Zv_ssize_t v = ZvLong_AsSsize_t(o);
    // The conversion's own error is cleared because islice_new raises a ValueError in its place.
    // With none_value 0, None gives 0, 7 gives 7 and a string gives -1.
    if (v == -1 && ZvErr_Occurred()) ZvErr_Clear();
    return v;
}

ZvObject* islice_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (!refuse_keywords(type, &IsliceType, "islice()", kwds)) return nullptr;
    ZvObject *seq, *a1, *a2 = nullptr, *a3 = nullptr;
    if (!ZvArg_UnpackTuple(args, "islice", 2, 4, &seq, &a1, &a2, &a3)) return nullptr;
    // The meaning of the second argument depends on whether a third follows: islice(x, 5) covers
    // positions 0 to 4, while islice(x, 2, 5) covers 2 to 4.
    ZvObject* start_obj = Zv_None;
    ZvObject* stop_obj = a1;
    ZvObject* step_obj = Zv_None;
    if (a2) {
        start_obj = a1;
        stop_obj = a2;
        if (a3) step_obj = a3;
    }
    Zv_ssize_t start = slice_bound(start_obj, 0);
    Zv_ssize_t stop = -1;
    // None is set apart before the conversion, because -1 means no limit in the object but a
    // refused value when it comes from slice_bound.
    if (stop_obj != Zv_None) {
        stop = slice_bound(stop_obj, -1);
        if (stop == -1) {
            ZvErr_SetString(ZvExc_ValueError,
                            "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
            return nullptr;
        }
    }
    // A stop below -1, such as -5, gets past the check above and is refused here.
    if (start < 0 || stop < -1) {
        ZvErr_SetString(ZvExc_ValueError, "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.");
        return nullptr;
    }
    Zv_ssize_t step = slice_bound(step_obj, 1);
    // Zero is refused too, since the position has to move forward after each item.
    if (step < 1) {
        ZvErr_SetString(ZvExc_ValueError, "Step for islice() must be a positive integer or None.");
        return nullptr;
    }
    // The bounds are checked first, so a bad one leaves the iterable unopened.
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) return nullptr;
    Islice* self = alloc<Islice>(type);
    if (!self) return nullptr;
    self->iterator = it.release();
    // A start past stop would skip items the slice does not include.
    self->next = stop != -1 && start > stop ? stop : start;
    self->stop = stop;
    self->step = step;
    self->count = 0;
    return reinterpret_cast<ZvObject*>(self);
}

// For start 1, stop 6 and step 3, the first call drops position 0 and yields 1; the second drops 2
// and 3 and yields 4, leaving count at 5 and next cut from 7 to 6. The third drops position 5 and
// ends, so exactly six items have left the input.
ZvObject* islice_next(ZvObject* op) {
    Islice* s = reinterpret_cast<Islice*>(op);
    ZvObject* it = s->iterator;
    while (s->count < s->next) {
        ZvObject* skipped = next_of(it);
        if (!skipped) return nullptr;
        Zv_DECREF(skipped);
        s->count++;
    }
    // The test follows the skipping, so the items between the last one yielded and stop are
    // consumed before the end is reported.
    if (s->stop != -1 && s->count >= s->stop) return nullptr;
    ZvObject* item = next_of(it);
    if (!item) return nullptr;
    s->count++;
    // The next position never lies past stop: skipping up to it would take items from
    // the input that the slice does not include. Past the largest size there is no
    // position left to reach.
    Zv_ssize_t next;
    // Signed overflow is undefined in C++, hence the checked addition. For a limited slice the
    // fallback is stop, the same value the cut below would give.
    if (__builtin_add_overflow(s->next, s->step, &next)) next = s->stop != -1 ? s->stop : ZV_SSIZE_T_MAX;
    if (s->stop != -1 && next > s->stop) next = s->stop;
    s->next = next;
    return item;
}

// ---- starmap ----------------------------------------------------------------------------

ZvObject* starmap_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return call_and_iter_new<&StarmapType>(type, args, kwds, "starmap()", "starmap");
}

// The item (2, 5) becomes function(2, 5). The call takes its arguments as a tuple, so anything
// that is not exactly a tuple, subclasses included, is converted first.
ZvObject* starmap_next(ZvObject* op) {
    CallAndIter* s = as_call_and_iter(op);
    Ref args = Ref::steal(next_of(s->iterator));
    if (!args) return nullptr;
    if (!ZvTuple_CheckExact(args.get())) {
        args = Ref::steal(ZvSequence_Tuple(args.get()));
        if (!args) return nullptr;
    }
    return ZvObject_Call(s->function, args.get(), nullptr);
}

// ---- chain ------------------------------------------------------------------------------

struct Chain {
    ZV_OBJECT_HEAD
    ZvObject* source;  // iterator over the iterables; NULL once finished
    // Null before the first iterable is opened and between the end of one and the opening of the
    // next.
    ZvObject* active;  // iterator over the current iterable, or NULL
};

// Both ways of building a chain end here: the plain call passes its argument tuple, from_iterable
// passes its one argument. Either way the object holds an iterator over iterables, and each
// iterable is opened when its turn comes.
ZvObject* chain_make(ZvTypeInstance* type, ZvObject* iterables) {
    Ref source = Ref::steal(ZvObject_GetIter(iterables));
    if (!source) return nullptr;
    Chain* self = alloc<Chain>(type);
    if (!self) return nullptr;
    // active is not set, so it has to come out of alloc as null for chain_next to open the first
    // iterable.
    self->source = source.release();
    return reinterpret_cast<ZvObject*>(self);
}

ZvObject* chain_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (!refuse_keywords(type, &ChainType, "chain()", kwds)) return nullptr;
    return chain_make(type, args);
}

// As a class method it receives the class, so calling it on a subclass builds an instance of that
// subclass.
ZvObject* chain_from_iterable(ZvObject* cls, ZvObject* arg) {
    return chain_make(reinterpret_cast<ZvTypeInstance*>(cls), arg);
}

// Puts value in *field and releases what was there (after the store: releasing may run
// program code that looks at the field).
void replace(ZvObject** field, ZvObject* value) {
    // The field takes over the caller's reference to value, and a null value empties it.
    ZvObject* old = *field;
    *field = value;
    Zv_XDECREF(old);
}

// Each turn of the loop either opens the next iterable or pulls from the open one, so empty
// iterables pass without a result. For [] and [1, 2], the first call opens and finishes the empty
// list, opens the second and returns 1.
ZvObject* chain_next(ZvObject* op) {
    Chain* ch = reinterpret_cast<Chain*>(op);
    // The fields are held by local references around each call into the inputs: a
    // nested call of this chain may replace or clear them meanwhile.
    while (ch->source) {
        if (!ch->active) {
            Ref source = Ref::borrow(ch->source);
            Ref iterable = Ref::steal(ZvIter_Next(source.get()));
            if (!iterable) {
                // The end of the iterables and an error from them both clear source, so the chain
                // is finished and later calls return null at once.
                replace(&ch->source, nullptr);
                return nullptr;
            }
            ZvObject* active = ZvObject_GetIter(iterable.get());
            // An argument that cannot be iterated finishes the chain, whereas an error raised
            // inside an open iterable leaves both fields alone, so that a later call can carry on
            // there.
            if (!active) {
                replace(&ch->source, nullptr);
                return nullptr;
            }
            replace(&ch->active, active);
            continue;
        }
        Ref active = Ref::borrow(ch->active);
        ZvObject* item = ZvIter_Next(active.get());
        if (item) return item;
        if (ZvErr_Occurred()) {
            if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) return nullptr;
            ZvErr_Clear();
        }
        // A nested call may already have opened another iterable; clearing the field then would
        // lose the rest of its items.
        if (ch->active == active.get()) replace(&ch->active, nullptr);
    }
    return nullptr;
}

ZvMethodEntry chain_methods[] = {
    {"from_iterable", chain_from_iterable, METH_ONE_ARG | METH_CLASS,
     "chain.from_iterable(iterables): the items of each iterable that iterables yields, taken lazily."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- compress ---------------------------------------------------------------------------

struct Compress {
    ZV_OBJECT_HEAD
    ZvObject* data;
    ZvObject* selectors;
};

ZvObject* compress_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"data", "selectors", nullptr};
    ZvObject *seq, *sel;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "OO:compress", const_cast<char**>(kwlist), &seq, &sel))
        return nullptr;
    Ref data = Ref::steal(ZvObject_GetIter(seq));
    if (!data) return nullptr;
    Ref selectors = Ref::steal(ZvObject_GetIter(sel));
    if (!selectors) return nullptr;
    Compress* self = alloc<Compress>(type);
    if (!self) return nullptr;
    self->data = data.release();
    self->selectors = selectors.release();
    return reinterpret_cast<ZvObject*>(self);
}

// The datum is pulled before its selector, so if the selectors run out first, one more item of
// data is consumed and released. For data a, b, c and selectors 1, 0, the first call returns a;
// the second drops b, takes c, finds no selector and ends.
ZvObject* compress_next(ZvObject* op) {
    Compress* c = reinterpret_cast<Compress*>(op);
    for (;;) {
        ZvObject* datum = next_of(c->data);
        if (!datum) return nullptr;
        ZvObject* selector = next_of(c->selectors);
        if (!selector) {
            Zv_DECREF(datum);
            return nullptr;
        }
        int ok = ZvObject_IsTrue(selector);
        // Released before the answer is looked at, so none of the three outcomes has to see to it.
        Zv_DECREF(selector);
        if (ok > 0) return datum;
        Zv_DECREF(datum);
        if (ok < 0) return nullptr;
    }
}

// ---- filterfalse ------------------------------------------------------------------------

ZvObject* filterfalse_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return call_and_iter_new<&FilterfalseType>(type, args, kwds, "filterfalse()", "filterfalse");
}

// It loops until an item fails the predicate. With None as the predicate and the input 0, 5, None,
// the 5 is dropped and the other two come out.
ZvObject* filterfalse_next(ZvObject* op) {
    CallAndIter* f = as_call_and_iter(op);
    for (;;) {
        ZvObject* item = next_of(f->iterator);
        if (!item) return nullptr;
        int ok = predicate_holds(f->function, item, true);
        if (ok == 0) return item;
        Zv_DECREF(item);
        if (ok < 0) return nullptr;
    }
}

// ---- count ------------------------------------------------------------------------------

// Counts in a machine int while it can; from the largest machine int on (or from the
// start when start or step rule that out) it counts with objects and the add operation.
struct Count {
    ZV_OBJECT_HEAD
    Zv_ssize_t counter;  // the largest machine int once the object mode has taken over
    // count_repr and count_reduce tell the two modes apart by whether this is null.
    ZvObject* value;     // the next value in the object mode, or NULL
    ZvObject* step;
};

// Is o an int equal to 1? Conversion errors count as no and are cleared.
bool is_int_one(ZvObject* o) {
    if (!ZvLong_Check(o)) return false;
    long v = ZvLong_AsLong(o);
    // -1 is both a valid value and the mark of a failed conversion, so the pending error decides.
    // An int too large for a long cannot be 1 anyway.
    if (v == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        return false;
    }
    return v == 1;
}

ZvObject* count_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"start", "step", nullptr};
    ZvObject* start = nullptr;
    ZvObject* step = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|OO:count", const_cast<char**>(kwlist), &start, &step))
        return nullptr;
    // The format accepts any objects, so non-numbers are refused here and not at some later
    // addition.
    if ((start && !ZvNumber_Check(start)) || (step && !ZvNumber_Check(step))) {
        ZvErr_SetString(ZvExc_TypeError, "a number is required");
        return nullptr;
    }
    bool fast = true;
    Zv_ssize_t counter = 0;
    if (start) {
        if (ZvLong_Check(start)) {
            counter = ZvLong_AsSsize_t(start);
            // A start outside the machine range is no failure: its error is cleared and the object
            // mode takes the number over.
            if (counter == -1 && ZvErr_Occurred()) {
                ZvErr_Clear();
                fast = false;
            }
        } else {
            fast = false;
        }
    }
    // The machine counter moves by 1 without reading step, so a step of 2, or of 1.0, which is not
    // an int, needs the object mode.
    if (step && !is_int_one(step)) fast = false;

    Ref step_obj = step ? Ref::borrow(step) : Ref::steal(ZvLong_FromLong(1));
    if (!step_obj) return nullptr;
    Ref value;
    if (!fast) {
        value = start ? Ref::borrow(start) : Ref::steal(ZvLong_FromLong(0));
        if (!value) return nullptr;
        // The largest size marks the machine counter as used up, which sends count_next straight
        // to the object branch.
        counter = ZV_SSIZE_T_MAX;
    }
    Count* self = alloc<Count>(type);
    if (!self) return nullptr;
    self->counter = counter;
    self->value = value.release();
    self->step = step_obj.release();
    return reinterpret_cast<ZvObject*>(self);
}

// A counter one below the largest size is returned and raised to that size. The next call finds
// value null, returns the largest size as an object and stores that plus step, so the change of
// mode neither skips nor repeats a number.
ZvObject* count_next(ZvObject* op) {
    Count* c = reinterpret_cast<Count*>(op);
    if (c->counter < ZV_SSIZE_T_MAX) [[likely]]
        return ZvLong_FromSsize_t(c->counter++);
    Ref value = c->value ? Ref::borrow(c->value) : Ref::steal(ZvLong_FromSsize_t(ZV_SSIZE_T_MAX));
    if (!value) return nullptr;
    // The addition can run program code that advances this same iterator and replaces value; the
    // local references keep both operands alive.
    Ref step = Ref::borrow(c->step);
    ZvObject* following = ZvNumber_Add(value.get(), step.get());
    // A failed addition leaves value as it was, so the next call tries the same number again.
    if (!following) return nullptr;
    replace(&c->value, following);
    return value.release();
}

ZvObject* count_repr(ZvObject* op) {
    Count* c = reinterpret_cast<Count*>(op);
    if (!c->value) return ZvUnicode_FromFormat("count(%zd)", c->counter);
    // A step of one is left out, so 2.5 with step 1 prints as count(2.5), and with step 2 as
    // count(2.5, 2).
    if (is_int_one(c->step)) return ZvUnicode_FromFormat("count(%R)", c->value);
    return ZvUnicode_FromFormat("count(%R, %R)", c->value, c->step);
}

ZvObject* count_reduce(ZvObject* op, ZvObject*) {
    Count* c = reinterpret_cast<Count*>(op);
    // The arguments describe the present position: after count(5) has given 5 and 6, they are (7).
    // The step can be left out because this mode implies 1.
    if (!c->value) return _Zv_BuildValue_SizeT("O(n)", Zv_TYPE(op), c->counter);
    return Zv_BuildValue("O(OO)", Zv_TYPE(op), c->value, c->step);
}

ZvMethodEntry count_methods[] = {
    {"__reduce__", count_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- repeat -----------------------------------------------------------------------------

struct Repeat {
    ZV_OBJECT_HEAD
    ZvObject* element;
    Zv_ssize_t remaining;  // -1: endless
};

ZvObject* repeat_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"object", "times", nullptr};
    ZvObject* element;
    Zv_ssize_t times = -1;
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwds, "O|n:repeat", const_cast<char**>(kwlist), &element,
                                            &times))
        return nullptr;
    // Only an absent count is endless; a negative one given by position or by name
    // repeats nothing.
    bool given = ZvTuple_GET_SIZE(args) > 1 || (kwds && ZvDict_GetItemString(kwds, "times"));
    if (given && times < 0) times = 0;
    Repeat* self = alloc<Repeat>(type);
    if (!self) return nullptr;
    self->element = Ref::borrow(element).release();
    self->remaining = times;
    return reinterpret_cast<ZvObject*>(self);
}

ZvObject* repeat_next(ZvObject* op) {
    Repeat* r = reinterpret_cast<Repeat*>(op);
    // The endless mark -1 is neither zero nor positive, so it passes both tests and stays
    // unchanged.
    if (r->remaining == 0) return nullptr;
    if (r->remaining > 0) r->remaining--;
    return Ref::borrow(r->element).release();
}

ZvObject* repeat_repr(ZvObject* op) {
    Repeat* r = reinterpret_cast<Repeat*>(op);
    if (r->remaining == -1) return ZvUnicode_FromFormat("repeat(%R)", r->element);
    // It shows what is left, not the original number: repeat(x, 3) prints a 2 after one item.
    return ZvUnicode_FromFormat("repeat(%R, %zd)", r->element, r->remaining);
}

ZvObject* repeat_length_hint(ZvObject* op, ZvObject*) {
    Repeat* r = reinterpret_cast<Repeat*>(op);
    if (r->remaining == -1) {
        ZvErr_SetString(ZvExc_TypeError, "len() of unsized object");
        return nullptr;
    }
    return ZvLong_FromSsize_t(r->remaining);
}

ZvMethodEntry repeat_methods[] = {
    {"__length_hint__", repeat_length_hint, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- zip_longest ------------------------------------------------------------------------

struct ZipLongest {
    ZV_OBJECT_HEAD
    Zv_ssize_t size;
    // The number of iterators not yet exhausted. An error sets it to 0 as well, which ends the
    // iteration for good.
    Zv_ssize_t active;
    ZvObject* iterators;  // tuple; a slot is NULL once its iterator is exhausted
    ZvObject* result;
    ZvObject* fillvalue;
};

ZvObject* zip_longest_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    ZvObject* fillvalue = Zv_None;
    // Keywords are checked by hand. A single one with another name fails the lookup, and fillvalue
    // with a second one beside it fails the size test.
    if (kwds && ZvDict_CheckExact(kwds) && ZvDict_Size(kwds) > 0) {
        fillvalue = ZvDict_GetItemString(kwds, "fillvalue");
        if (!fillvalue || ZvDict_Size(kwds) > 1) {
            ZvErr_SetString(ZvExc_TypeError, "zip_longest() got an unexpected keyword argument");
            return nullptr;
        }
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    Ref iterators = Ref::steal(ZvTuple_New(n));
    if (!iterators) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* it = ZvObject_GetIter(ZvTuple_GET_ITEM(args, i));
        if (!it) {
            // A TypeError is reworded to give the argument's position, counted from 1; other
            // errors pass through as they are.
            if (ZvErr_ExceptionMatches(ZvExc_TypeError))
                ZvErr_Format(ZvExc_TypeError, "zip_longest argument #%zd must support iteration", i + 1);
            return nullptr;
        }
        ZvTuple_SET_ITEM(iterators.get(), i, it);
    }
    Ref result = Ref::steal(ZvTuple_New(n));
    if (!result) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) ZvTuple_SET_ITEM(result.get(), i, Ref::borrow(Zv_None).release());
    ZipLongest* self = alloc<ZipLongest>(type);
    if (!self) return nullptr;
    self->size = n;
    self->active = n;
    self->iterators = iterators.release();
    self->result = result.release();
    self->fillvalue = Ref::borrow(fillvalue).release();
    return reinterpret_cast<ZvObject*>(self);
}

// For the inputs (a, b) and (c) with the fill value None, the calls give (a, c), then (b, None) as
// the second slot empties and active falls to 1. The third call empties the first slot, active
// reaches 0 and null is returned.
ZvObject* zip_longest_next(ZvObject* op) {
    ZipLongest* z = reinterpret_cast<ZipLongest*>(op);
    Zv_ssize_t n = z->size;
    if (n == 0 || z->active == 0) return nullptr;
    // While the caller has let go of the last result it is filled again; the reference
    // taken here also keeps a nested call from reusing it while it is being filled.
    bool reuse = Zv_REFCNT(z->result) == 1;
    Ref result = reuse ? Ref::borrow(z->result) : Ref::steal(ZvTuple_New(n));
    if (!result) return nullptr;
    if (reuse) retrack(result.get());
    ZvObject* iterators = z->iterators;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item;
        ZvObject* it = ZvTuple_GET_ITEM(iterators, i);
        if (!it) {
            item = Ref::borrow(z->fillvalue).release();
        } else {
            Ref held = Ref::borrow(it);
            item = ZvIter_Next(it);
            if (!item) {
                // A nested call may have emptied this slot and lowered active already; the
                // comparison keeps the iterator from being counted and released twice.
                if (ZvTuple_GET_ITEM(iterators, i) == it) {
                    z->active--;
                    ZvTuple_SET_ITEM(iterators, i, nullptr);
                    Zv_DECREF(it);
                }
                if (z->active <= 0 || ZvErr_Occurred()) {
                    z->active = 0;
                    return nullptr;
                }
                item = Ref::borrow(z->fillvalue).release();
            }
        }
        // The slots of a new tuple are still null, so the release has to accept null.
        ZvObject* old = ZvTuple_GET_ITEM(result.get(), i);
        ZvTuple_SET_ITEM(result.get(), i, item);
        Zv_XDECREF(old);
    }
    // A refilled tuple leaves with two references, the object's and the caller's. A new one
    // belongs to the caller alone, and the object keeps its old tuple for a later round.
    return result.release();
}

}  // namespace

ZvTypeInstance CycleType = iter_type({
    .name = "seqforge.cycle",
    .size = sizeof(Cycle),
    .destroy = destroy_fields<Cycle, &Cycle::iterator, &Cycle::saved>,
    .traverse = visit_fields<Cycle, &Cycle::iterator, &Cycle::saved>,
    .next = cycle_next,
    .make = cycle_new,
    .doc = "cycle(iterable): the items of iterable, then the same items again and again.",
});

ZvTypeInstance DropwhileType = iter_type({
    .name = "seqforge.dropwhile",
    .size = sizeof(CallAndIter),
    .destroy = call_and_iter_destroy,
    .traverse = call_and_iter_traverse,
    .next = dropwhile_next,
    .make = dropwhile_new,
    .doc = "dropwhile(predicate, iterable): the items of iterable from the first one for which predicate is false.",
});

ZvTypeInstance TakewhileType = iter_type({
    .name = "seqforge.takewhile",
    .size = sizeof(CallAndIter),
    .destroy = call_and_iter_destroy,
    .traverse = call_and_iter_traverse,
    .next = takewhile_next,
    .make = takewhile_new,
    .doc = "takewhile(predicate, iterable): the items of iterable up to the first one for which predicate is false.",
});

ZvTypeInstance IsliceType = iter_type({
    .name = "seqforge.islice",
    .size = sizeof(Islice),
    .destroy = destroy_fields<Islice, &Islice::iterator>,
    .traverse = visit_fields<Islice, &Islice::iterator>,
    .next = islice_next,
    .make = islice_new,
    .doc = "islice(iterable, stop) or islice(iterable, start, stop[, step]): the items of iterable at the positions start, start+step, ... below stop (None: no end).",
});

ZvTypeInstance StarmapType = iter_type({
    .name = "seqforge.starmap",
    .size = sizeof(CallAndIter),
    .destroy = call_and_iter_destroy,
    .traverse = call_and_iter_traverse,
    .next = starmap_next,
    .make = starmap_new,
    .doc = "starmap(function, iterable): function(*args) for each tuple args of iterable.",
});

ZvTypeInstance ChainType = iter_type({
    .name = "seqforge.chain",
    .size = sizeof(Chain),
    .destroy = destroy_fields<Chain, &Chain::source, &Chain::active>,
    .traverse = visit_fields<Chain, &Chain::source, &Chain::active>,
    .next = chain_next,
    .make = chain_new,
    .doc = "chain(*iterables): the items of each iterable in turn.",
    .methods = chain_methods,
});

ZvTypeInstance CompressType = iter_type({
    .name = "seqforge.compress",
    .size = sizeof(Compress),
    .destroy = destroy_fields<Compress, &Compress::data, &Compress::selectors>,
    .traverse = visit_fields<Compress, &Compress::data, &Compress::selectors>,
    .next = compress_next,
    .make = compress_new,
    .doc = "compress(data, selectors): the items of data whose selector is true.",
});

ZvTypeInstance FilterfalseType = iter_type({
    .name = "seqforge.filterfalse",
    .size = sizeof(CallAndIter),
    .destroy = call_and_iter_destroy,
    .traverse = call_and_iter_traverse,
    .next = filterfalse_next,
    .make = filterfalse_new,
    .doc = "filterfalse(predicate, iterable): the items of iterable for which predicate (None: the item itself) is false.",
});

// value is null in the machine mode, so the helpers for destroying and visiting have to accept a
// null field.
ZvTypeInstance CountType = iter_type({
    .name = "seqforge.count",
    .size = sizeof(Count),
    .destroy = destroy_fields<Count, &Count::value, &Count::step>,
    .traverse = visit_fields<Count, &Count::value, &Count::step>,
    .next = count_next,
    .make = count_new,
    .doc = "count(start=0, step=1): start, start+step, start+2*step, ...",
    .repr = count_repr,
    .methods = count_methods,
});

ZvTypeInstance RepeatType = iter_type({
    .name = "seqforge.repeat",
    .size = sizeof(Repeat),
    .destroy = destroy_fields<Repeat, &Repeat::element>,
    .traverse = visit_fields<Repeat, &Repeat::element>,
    .next = repeat_next,
    .make = repeat_new,
    .doc = "repeat(object[, times]): object, times times or endlessly.",
    .repr = repeat_repr,
    .methods = repeat_methods,
});

ZvTypeInstance ZipLongestType = iter_type({
    .name = "seqforge.zip_longest",
    .size = sizeof(ZipLongest),
    .destroy = destroy_fields<ZipLongest, &ZipLongest::iterators, &ZipLongest::result, &ZipLongest::fillvalue>,
    .traverse = visit_fields<ZipLongest, &ZipLongest::iterators, &ZipLongest::result, &ZipLongest::fillvalue>,
    .next = zip_longest_next,
    .make = zip_longest_new,
    .doc = "zip_longest(*iterables, fillvalue=None): tuples of one item of each iterable, fillvalue standing in for those that have ended, until all have.",
});

}  // namespace seqforge
