// The posix module, driven by source snippets that run with `posix` and `d` (a fresh
// temporary directory) in their globals.
#include <gtest/gtest.h>
#include <climits>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

// Runs source snippets that make real system calls through the posix module and compares the repr
// of r, or the exception text, with an expected string. Each test gets its own temporary
// directory, and its snippets run in order and can use files that earlier ones left there. Globals
// and module are set up anew for each snippet, but working directory, environment, umask and child
// processes belong to the test process, so a test that changes them has to put them back.
extern "C" ZvObject* ZvInit_posix(void);

using zv::Ref;

namespace {

// Takes over the reference to s and releases it after copying the characters. A null s, from a
// failed str or repr, gives the placeholder instead of a crash.
std::string text(ZvObject* s) {
    if (!s) return "<unprintable>";
    const char* t = _ZvUnicode_AsString(s);
    std::string out = t ? t : "<unprintable>";
    if (!t) ZvErr_Clear();
    Zv_DECREF(s);
    return out;
}

ZvObject* builtins_dict() {
    static ZvObject* builtins = nullptr;
    // The pointer is set only on success, so after a failed start the next call tries again.
    if (!builtins) {
        ZvType_Ready(&ZvBool_Type);
        ZvObject* b = _ZvBuiltin_Init();
        if (!b) return nullptr;
        builtins = ZvModule_GetDict(b);
        // Snippets need these names for except clauses and for checks such as posix.error is
        // OSError.
        ZvDict_SetItemString(builtins, "KeyError", ZvExc_KeyError);
        ZvDict_SetItemString(builtins, "TypeError", ZvExc_TypeError);
        ZvDict_SetItemString(builtins, "ValueError", ZvExc_ValueError);
        ZvDict_SetItemString(builtins, "OverflowError", ZvExc_OverflowError);
        ZvDict_SetItemString(builtins, "OSError", ZvExc_OSError);
    }
    return builtins;
}

class Posix : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zv-posix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Removes recursively, since tests leave nested directories, links and a fifo behind. The
        // quotes suffice because the path comes from the fixed template and holds no quote itself.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
    }

    // repr(r) for the global r that src sets, or "!Class: message" for its exception.
    std::string run(const std::string& src) {
        ZvObject* builtins = builtins_dict();
        if (!builtins) return "!<no builtins>";
        std::string error;
        Ref code = zvtest::compile_src(src, &error);
        if (!code) return "!<compile> " + error;
        Ref globals = Ref::steal(ZvDict_New());
        ZvDict_SetItemString(globals.get(), "__builtins__", builtins);
        // Done for each snippet, so a variable that a test sets with setenv before run() can show
        // up in posix.environ.
        Ref mod = Ref::steal(ZvInit_posix());
        if (!mod) {
            ZvErr_Clear();
            return "!<init posix>";
        }
        ZvDict_SetItemString(globals.get(), "posix", mod.get());
        Ref d = Ref::steal(ZvUnicode_FromString(dir_.c_str()));
        ZvDict_SetItemString(globals.get(), "d", d.get());
        // Globals and locals are one dict, so top-level assignments in the snippet, r among them,
        // can be read back below.
        Ref result = Ref::steal(
            ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
        if (!result) {
            ZvObject *type, *value, *tb;
            ZvErr_Fetch(&type, &value, &tb);
            // The fetched value may not be an instance yet; normalizing makes its str the full
            // message, such as "[Errno 2] ..." for an OSError.
            ZvErr_NormalizeException(&type, &value, &tb);
            std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
            std::string msg = value ? text(ZvObject_Str(value)) : "";
            if (!msg.empty()) out += ": " + msg;
            Zv_XDECREF(type);
            Zv_XDECREF(value);
            Zv_XDECREF(tb);
            return out;
        }
        // Null here means that the snippet ran to its end without setting r. The reference is
        // borrowed from globals, which must still be alive when the repr is taken.
        ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
        if (!r) return "<no r>";
        return text(ZvObject_Repr(r));
    }

    struct Case {
        std::string src;
        std::string expected;
    };

    void run_cases(std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(run(c.src), c.expected) << c.src;
    }

    // Set in SetUp and visible to snippets as d. Tests also splice it into expected messages that
    // quote a path.
    std::string dir_;
};

TEST_F(Posix, ModuleAttributes) {
    run_cases({
        {"r = (posix.error is OSError, posix.O_RDONLY, posix.W_OK, posix.EX_USAGE, posix.WNOHANG)",
         "(True, 0, 2, 64, 1)"},
        {"r = type(posix.environ) is dict and all(type(k) is str for k in posix.environ)", "True"},
        {"r = posix.sysconf_names['SC_PAGESIZE'] == posix.sysconf_names['SC_PAGE_SIZE']", "True"},
        {"r = 'PC_NAME_MAX' in posix.pathconf_names and 'CS_PATH' in posix.confstr_names", "True"},
    });
}

TEST_F(Posix, EnvironSnapshotAndPutenv) {
    // The literal is split because "\xffb" would be read as a single hex escape that swallows the
    // b.
    setenv("ZV_POSIX_T1", "a\xff" "b", 1);
    run_cases({
        // An undecodable byte comes back as a surrogate escape.
        {"r = posix.environ['ZV_POSIX_T1']", "'a\\udcffb'"},
        {"posix.putenv('ZV_POSIX_T2', 'x')\nr = 'ZV_POSIX_T2' in posix.environ", "False"},
        {"posix.unsetenv('ZV_POSIX_NEVER')\nr = 1", "1"},
    });
    // putenv changes the C environment but not the posix.environ dict, so the effect is checked
    // from the C side.
    EXPECT_STREQ(getenv("ZV_POSIX_T2"), "x");
    EXPECT_EQ(run("posix.putenv('ZV_POSIX_T2', 'y')\nposix.unsetenv('ZV_POSIX_T2')\nr = 1"), "1");
    EXPECT_EQ(getenv("ZV_POSIX_T2"), nullptr);
    // A C string would end at the NUL and set a different name, so the call has to refuse it.
    EXPECT_EQ(run("posix.putenv('A\\x00', 'x')"), "!TypeError: embedded NUL character");
    unsetenv("ZV_POSIX_T1");
}

TEST_F(Posix, StatRecords) {
    // A stat record has ten items and further fields reachable only by name. Items 7 to 9 are
    // whole seconds, while the named times are floats unless stat_float_times(False) is set; that
    // switch outlives the snippet, which therefore turns it back on. 0o644 is 420, provided the
    // umask clears none of those bits. Built from ten numbers alone, a record takes its named
    // times from items 7 to 9 and gives None for the others asked for.
    run_cases({
        {"fd = posix.open(d + '/f', posix.O_WRONLY | posix.O_CREAT, 0o644)\nposix.write(fd, b'hello')\n"
         "posix.close(fd)\ns = posix.stat(d + '/f')\n"
         "r = (len(s), s.st_size, s[6], s.st_mode & 0o777, type(s.st_mtime), [type(x) for x in s[7:10]])",
         "(10, 5, 5, 420, <class 'float'>, [<class 'int'>, <class 'int'>, <class 'int'>])"},
        {"r = posix.stat_float_times()", "True"},
        {"posix.stat_float_times(False)\ns = posix.stat(d)\nr = (s.st_mtime == s[8], type(s.st_mtime), "
         "posix.stat_float_times(-1))\nposix.stat_float_times(True)",
         "(True, <class 'int'>, False)"},
        {"s = posix.stat_result(tuple(range(10)))\n"
         "r = (s.st_atime, s.st_mtime, s.st_ctime, s.st_blksize, s.st_rdev)",
         "(7, 8, 9, None, None)"},
        {"r = posix.stat_result(tuple(range(10)), {'st_atime': 1.5}).st_atime", "1.5"},
        {"posix.stat_result(tuple(range(9)))", "!TypeError: posix.stat_result() takes an at least 10-sequence (9-sequence given)"},
        {"r = posix.fstat(posix.open(d, posix.O_RDONLY)).st_ino == posix.stat(d).st_ino", "True"},
        {"posix.symlink(d + '/missing', d + '/ln')\nr = (posix.lstat(d + '/ln').st_mode & 0o170000) == 0o120000",
         "True"},
        {"posix.stat(d + '/nope')", "!OSError: [Errno 2] No such file or directory: '" + dir_ + "/nope'"},
        // A bytearray path is export-locked for the call only: it can be resized after.
        {"b = bytearray(d.encode())\ns = posix.stat(b)\nposix.listdir(b)\nb.extend(b'/x')\nr = (s.st_ino == posix.stat(d).st_ino, len(b) == len(d) + 2)",
         "(True, True)"},
        {"r = posix.statvfs(d).f_bsize > 0 and len(posix.statvfs(d)) == 10", "True"},
    });
}

TEST_F(Posix, DirectoriesAndNames) {
    run_cases({
        {"r = posix.listdir(d)", "[]"},
        {"posix.mkdir(d + '/sub')\nposix.close(posix.open(d + '/sub/a', posix.O_CREAT | posix.O_WRONLY))\n"
         "r = (posix.listdir(d + '/sub'), posix.listdir((d + '/sub').encode()))",
         "(['a'], [b'a'])"},
        {"posix.close(posix.open(d.encode() + b'/n\\xff', posix.O_CREAT | posix.O_WRONLY))\n"
         "n = [x for x in posix.listdir(d) if x.startswith('n')][0]\nr = (n, posix.stat(d + '/' + n).st_size)",
         "('n\\udcff', 0)"},
        {"posix.listdir()", "!TypeError: listdir() takes exactly 1 argument (0 given)"},
        {"posix.unlink()", "!TypeError: remove() takes exactly 1 argument (0 given)"},
        {"posix.mkdir(d + '/m')\nposix.rename(d + '/m', d + '/m2')\nposix.rmdir(d + '/m2')\n"
         "r = posix.access(d + '/m2', posix.F_OK)",
         "False"},
        {"try:\n    posix.rename(d + '/none', d + '/x')\nexcept OSError as e:\n    r = (e.errno, e.filename)",
         "(2, None)"},
        {"posix.rmdir(d + '/none')", "!OSError: [Errno 2] No such file or directory: '" + dir_ + "/none'"},
        {"posix.chdir(d)\nr = (posix.getcwd(), posix.getcwdb() == d.encode())", "('" + dir_ + "', True)"},
        {"posix.symlink('target', d + '/l1')\nr = (posix.readlink(d + '/l1'), posix.readlink((d + '/l1').encode()))",
         "('target', b'target')"},
        // A target longer than the first buffer comes back whole.
        {"posix.symlink('t' * 3000, d + '/l2')\nr = len(posix.readlink(d + '/l2'))", "3000"},
        {"posix.mkfifo(d + '/fifo')\nr = (posix.stat(d + '/fifo').st_mode & 0o170000) == 0o010000", "True"},
        {"posix.link(d + '/nothing', d + '/x')", "!OSError: [Errno 2] No such file or directory"},
        {"posix.chmod(d, 0o700)\nr = posix.stat(d).st_mode & 0o777", "448"},
    });
    // Restore the working directory the chdir case moved.
    ASSERT_EQ(chdir("/"), 0);
}

// Thirty levels of 61 characters add 1830 to the 20 of the temporary directory. The 1850 in total
// stay below the usual limit of 4096, so each mkdir still works with an absolute path.
TEST_F(Posix, LongWorkingDirectory) {
    // Deeper than the first getcwd buffer: the buffer grows.
    EXPECT_EQ(run("p = d\nfor i in range(30):\n    p = p + '/' + 'x' * 60\n    posix.mkdir(p)\n"
                  "posix.chdir(p)\nr = posix.getcwd() == p"),
              "True");
    // Leaves the deep directory before TearDown deletes it; otherwise the process would be left in
    // a directory that no longer exists.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Posix, Utime) {
    // The first case creates the file u that the next two reuse. -1.5 is stored as -2 seconds plus
    // 500000 microseconds. The fractions 1.25 and -1.5 are exact in binary, so they compare equal
    // after the trip through the file system. A time of None means now, which is far beyond
    // 1000000000.
    run_cases({
        {"p = d + '/u'\nposix.close(posix.open(p, posix.O_CREAT | posix.O_WRONLY))\nposix.utime(p, (1.25, 2))\n"
         "s = posix.stat(p)\nr = (s.st_atime, s.st_mtime)",
         "(1.25, 2.0)"},
        // Negative fractional times round down, keeping the microseconds positive.
        {"p = d + '/u'\nposix.utime(p, (-1.5, 0))\nr = posix.stat(p).st_atime", "-1.5"},
        {"p = d + '/u'\nposix.utime(p, None)\nr = posix.stat(p).st_mtime > 1000000000", "True"},
        {"posix.utime(d, [1, 2])", "!TypeError: utime() arg 2 must be a tuple (atime, mtime)"},
        {"posix.utime(d + '/none', None)", "!OSError: [Errno 2] No such file or directory: '" + dir_ + "/none'"},
    });
}

TEST_F(Posix, Descriptors) {
    // After six bytes are written and the position is set to 1, the reads give bcd, then ef, then
    // nothing at the end of the file. closerange leaves out its upper bound, so (wr, wr + 1)
    // closes just wr and (3, 3) nothing. The pipe stays writable through w2 until that is closed
    // too; only then does the second read return b'' instead of waiting for data.
    run_cases({
        {"fd = posix.open(d + '/f', posix.O_RDWR | posix.O_CREAT)\nposix.write(fd, bytearray(b'abcdef'))\n"
         "end = posix.lseek(fd, 0, 2)\nposix.lseek(fd, 1, 0)\n"
         "r = (end, posix.read(fd, 3), posix.read(fd, 100), posix.read(fd, 0), posix.read(fd, 5))",
         "(6, b'bcd', b'ef', b'', b'')"},
        {"posix.read(0, -1)", "!OSError: [Errno 22] Invalid argument"},
        {"posix.lseek(0, 2 ** 70, 0)", "!OverflowError: Zelvan int too large to convert to C long"},
        {"rd, wr = posix.pipe()\nw2 = posix.dup(wr)\nposix.write(w2, b'xy')\nposix.closerange(wr, wr + 1)\n"
         "posix.close(w2)\nr = (posix.read(rd, 10), posix.read(rd, 10), posix.isatty(rd))",
         "(b'xy', b'', False)"},
        {"posix.closerange(3, 3)\nr = 1", "1"},
        {"posix.close(-1)", "!OSError: [Errno 9] Bad file descriptor"},
        {"fd = posix.open(d + '/t', posix.O_RDWR | posix.O_CREAT)\nposix.ftruncate(fd, 10)\n"
         "r = (posix.fstat(fd).st_size, posix.device_encoding(fd))",
         "(10, None)"},
        {"posix.open(d + '/none', posix.O_RDONLY)",
         "!OSError: [Errno 2] No such file or directory: '" + dir_ + "/none'"},
        {"posix.fchown(1)", "!TypeError: chown() takes exactly 3 arguments (1 given)"},
        {"posix.fsync('x')", "!TypeError: argument must be an int, or have a fileno() method."},
    });
}

TEST_F(Posix, ConfigurationAndMisc) {
    // A chained comparison such as a == b > 0 asks for equality and a positive value at once. A
    // name and its number from the table must give the same answer, and an unknown name fails
    // before any system call is made. makedev(8, 3) has to split back into 8 and 3. The last case
    // needs a mounted /dev/pts.
    run_cases({
        {"r = posix.sysconf('SC_PAGESIZE') == posix.sysconf('SC_PAGE_SIZE') == posix.sysconf(posix.sysconf_names"
         "['SC_PAGESIZE']) > 0",
         "True"},
        // Every name of each table is found by its name: the search by halves needs the order.
        // The free physical pages change between the two calls while other processes run.
        {"r = [n for n in posix.sysconf_names if n != 'SC_AVPHYS_PAGES' and posix.sysconf(n) != "
         "posix.sysconf(posix.sysconf_names[n])]",
         "[]"},
        {"r = [n for n in posix.confstr_names if posix.confstr(n) != posix.confstr(posix.confstr_names[n])]",
         "[]"},
        {"posix.sysconf('SC_FOO')", "!ValueError: unrecognized configuration name"},
        {"posix.sysconf(1.0)", "!TypeError: configuration names must be strings or integers"},
        {"posix.sysconf(2 ** 70)", "!OverflowError: Zelvan int too large to convert to C long"},
        {"r = type(posix.confstr('CS_PATH'))", "<class 'str'>"},
        {"r = posix.pathconf(d, 'PC_NAME_MAX') == posix.fpathconf(posix.open(d, 0), 'PC_NAME_MAX') > 0", "True"},
        {"r = [k for k, v in posix.sysconf_names.items() if type(posix.sysconf(k)) is not int]", "[]"},
        {"r = posix.strerror(2)", "'No such file or directory'"},
        {"r = (len(posix.uname()), len(posix.getloadavg()), type(posix.getloadavg()[0]))",
         "(5, 3, <class 'float'>)"},
        {"r = (posix.major(posix.makedev(8, 3)), posix.minor(posix.makedev(8, 3)))", "(8, 3)"},
        {"m, s = posix.openpty()\nr = (posix.isatty(m), posix.isatty(s), posix.ttyname(s).startswith('/dev/pts/'))",
         "(True, True, True)"},
    });
}

TEST_F(Posix, ProcessIdsAndChecks) {
    // The exec cases run in the test process itself without a fork, so each must fail: a
    // successful one would replace the test program. The waits expect no children, so tests that
    // fork have to reap theirs. umask returns the previous mask, so the second call yields 0o22 =
    // 18 and restores the old one. An exit code sits in the high byte of a wait status, so 3 << 8
    // means exit 3, while a plain 9 means killed by signal 9. Signal 0 only asks whether the
    // process exists.
    run_cases({
        {"r = posix.getpid() == " + std::to_string(getpid()) + " and posix.getppid() > 0", "True"},
        {"r = (type(posix.getuid()), type(posix.getgroups()))", "(<class 'int'>, <class 'list'>)"},
        {"t = posix.times()\nr = (len(t), [type(x) for x in t] == [float] * 5)", "(5, True)"},
        {"old = posix.umask(0o22)\nr = posix.umask(old)", "18"},
        {"r = type(posix.nice(0))", "<class 'int'>"},
        {"posix.setuid(2 ** 31)", "!OverflowError: user id too big"},
        {"posix.setgid(2 ** 31)", "!OverflowError: group id too big"},
        {"posix.setgroups(list(range(" + std::to_string(NGROUPS_MAX + 1) + ")))", "!ValueError: too many groups"},
        {"posix.setgroups([-1])", "!TypeError: group id too big"},
        {"posix.setgroups(['0'])", "!TypeError: groups must be integers"},
        {"posix.setgroups(1)", "!TypeError: setgroups argument must be a sequence"},
        {"posix.WIFCONTINUED()", "!TypeError: WCONTINUED() takes exactly 1 argument (0 given)"},
        {"r = (posix.WIFEXITED(3 << 8), posix.WEXITSTATUS(3 << 8), posix.WIFSIGNALED(9), posix.WTERMSIG(9))",
         "(True, 3, True, 9)"},
        {"posix.execv('/bin/true', [])", "!ValueError: execv() arg 2 must not be empty"},
        {"posix.execv('/bin/true', ['a', 1])", "!TypeError: execv() arg 2 must contain only strings"},
        {"posix.execv('/bin/true', 'ab')", "!TypeError: execv() arg 2 must be a tuple or list"},
        {"posix.execve('/bin/true', [], 1)", "!TypeError: execve() arg 3 must be a mapping object"},
        {"posix.execve('/bin/true', ['t'], {1: 'x'})", "!TypeError: execve() arg 3 contains a non-string key"},
        {"posix.execv(d + '/none', ['x'])", "!OSError: [Errno 2] No such file or directory"},
        {"posix.waitpid(-1, 0)", "!OSError: [Errno 10] No child processes"},
        // No child: the error comes before the resource module is needed.
        {"posix.wait3(0)", "!OSError: [Errno 10] No child processes"},
        {"posix.kill(0x7ffffff0, 0)", "!OSError: [Errno 3] No such process"},
    });
}

TEST_F(Posix, ForkExecWait) {
    // The child runs the same snippet and has to end inside it through _exit, an exec or a signal;
    // if it went on, a second copy of the test program would run the remaining tests. Each parent
    // waits for its child, which leaves none behind for later waits. In the environment case the
    // shell exits with 5 only if ZV arrived as the expected character, otherwise with 1. system()
    // returns a wait status, not the exit code, so 4 has to be taken out with WEXITSTATUS.
    run_cases({
        {"pid = posix.fork()\nif pid == 0:\n    posix._exit(7)\np, st = posix.waitpid(pid, 0)\n"
         "r = (p == pid, posix.WIFEXITED(st), posix.WEXITSTATUS(st))",
         "(True, True, 7)"},
        {"pid = posix.fork()\nif pid == 0:\n    posix.execv('/bin/sh', ['sh', '-c', 'exit 3'])\n"
         "r = posix.WEXITSTATUS(posix.waitpid(pid, 0)[1])",
         "3"},
        // The child sees exactly the UTF-8 environment it was given.
        {"pid = posix.fork()\nif pid == 0:\n    posix.execve('/bin/sh', ['sh', '-c', "
         "'[ \"$ZV\" = \"\\u00e9\" ] && exit 5; exit 1'], {'ZV': '\\u00e9'})\n"
         "r = posix.WEXITSTATUS(posix.waitpid(pid, 0)[1])",
         "5"},
        {"pid = posix.fork()\nif pid == 0:\n    posix.kill(posix.getpid(), 9)\n"
         "st = posix.wait()[1]\nr = (posix.WIFSIGNALED(st), posix.WTERMSIG(st))",
         "(True, 9)"},
        {"r = posix.WEXITSTATUS(posix.system('exit 4'))", "4"},
    });
}

}  // namespace
