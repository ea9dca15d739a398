// Linux keys (terminal, pipe, file, /dev/null, closed input), time and delays.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support_stdin.h"
#include "platform/platform.h"

// The stepped clock: while `step_ns` is set, every read of a clock in this
// program (this definition stands in for the C library's) returns the
// clock's time and then advances it by that step, so that a delay lasts a
// number of reads, whatever the load of the machine.  Otherwise reads go to
// the C library.
namespace {
struct SteppedClock {
    uint64_t now_ns = 1000000000000ull;
    uint64_t step_ns = 0;
    unsigned long reads = 0;
    clockid_t last_id = -1;
};
SteppedClock g_clock;
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept
{
    if (g_clock.step_ns == 0) {
        using Fn = int (*)(clockid_t, struct timespec*);
        static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
        return real(id, ts);
    }
    g_clock.reads++;
    g_clock.last_id = id;
    ts->tv_sec = (time_t)(g_clock.now_ns / 1000000000u);
    ts->tv_nsec = (long)(g_clock.now_ns % 1000000000u);
    g_clock.now_ns += g_clock.step_ns;
    return 0;
}

namespace {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ---- standard input that is not a terminal (in-process) -------------------

TEST(SupportKeys, PipeKeysAndEndOfInput)
{
    auto in = StdinSwap::pipe_with("ab\x1b" "c");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(kbhit(), 1);  // the key stays
    EXPECT_EQ(zv_no_waiting_get(), 'a');
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(zv_get_execution_break(), 0);  // 'b' swallowed
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(zv_get_execution_break(), 1);  // Esc
    EXPECT_EQ(zv_getch(), 'c');
    // End of input: no key, and nothing waits.
    double start = now_s();
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(zv_no_waiting_get(), -1);
    EXPECT_EQ(zv_get_execution_break(), 0);
    EXPECT_EQ(zv_getch(), 0);
    EXPECT_EQ(zv_getch(), 0);
    EXPECT_LT(now_s() - start, 0.5);
}

TEST(SupportKeys, FileAndDevNull)
{
    tavit_test::TempDir dir;
    tavit_test::write_file(dir.file("keys"), "y\x1b");
    {
        auto in = StdinSwap::file(dir.file("keys"));
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(zv_getch(), 'y');
        // a file holds answers, not keys: the break check leaves it alone
        EXPECT_EQ(zv_get_execution_break(), 0);
        EXPECT_EQ(zv_getch(), 0x1b);
        EXPECT_EQ(zv_getch(), 0);
    }
    {
        auto in = StdinSwap::file("/dev/null");
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(kbhit(), 0);
        EXPECT_EQ(zv_no_waiting_get(), -1);
        EXPECT_EQ(zv_get_execution_break(), 0);
        EXPECT_EQ(zv_getch(), 0);
    }
}

TEST(SupportKeys, OpenEmptyPipeDoesNotWait)
{
    auto in = StdinSwap::pipe_with("", true);
    ASSERT_TRUE(in.ok());
    double start = now_s();
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(zv_no_waiting_get(), -1);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(zv_get_execution_break(), 0);
    EXPECT_LT(now_s() - start, 0.5);
    in.send("z");
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(zv_getch(), 'z');
}

// A prompt's answer from input that is no terminal is a whole line: its
// characters without the line end (CR LF too), cut to the buffer; -1 once
// the input has ended.
TEST(SupportKeys, AnswersFromAPipeAreLines)
{
    auto in = StdinSwap::pipe_with("y\n 12 \r\n\nabcdefghij\nlast");
    ASSERT_TRUE(in.ok());
    char line[8];
    EXPECT_EQ(zv_read_answer(line, sizeof line), 1);
    EXPECT_STREQ(line, "y");
    EXPECT_EQ(zv_read_answer(line, sizeof line), 4);
    EXPECT_STREQ(line, " 12 ");
    EXPECT_EQ(zv_read_answer(line, sizeof line), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(zv_read_answer(line, sizeof line), 7);   // the rest of the line is read and dropped
    EXPECT_STREQ(line, "abcdefg");
    EXPECT_EQ(zv_read_answer(line, sizeof line), 4);   // a last line without its end
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(zv_read_answer(line, sizeof line), -1);
    EXPECT_EQ(zv_read_answer(line, sizeof line), -1);
    EXPECT_EQ(zv_is_console(0), 0);
}

// Polling for Esc with no key waiting costs well under a microsecond, and
// on input that is no terminal it reads nothing: what a script piped in
// stays there for the prompts (Esc on a terminal: SupportKeysTerminal).
TEST(SupportKeys, ExecutionBreakIsCheapAndLeavesAPipeAlone)
{
    auto in = StdinSwap::pipe_with("", true);
    ASSERT_TRUE(in.ok());

    const long calls = 20000000;
    int seen = 0;
    double start = now_s();
    for (long i = 0; i < calls; ++i)
        seen |= zv_get_execution_break();
    double ns = (now_s() - start) * 1e9 / (double)calls;
    printf("zv_get_execution_break, no key (pipe): %.2f ns per call\n", ns);
    EXPECT_EQ(seen, 0);
    EXPECT_LT(ns, 1000.0);

    in.send("q\x1b\n");
    double until = now_s() + 0.02;
    while (now_s() < until)
        ASSERT_EQ(zv_get_execution_break(), 0);
    char line[8];
    EXPECT_EQ(zv_read_answer(line, sizeof line), 2);
    EXPECT_STREQ(line, "q\x1b");
}

TEST(SupportTime, SecondsSinceEpoch)
{
    uint32_t before = (uint32_t)time(nullptr);
    uint32_t t = zv_get_current_time_per_seconds();
    uint32_t after = (uint32_t)time(nullptr);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// ---- a terminal: the probe program on a pseudo-terminal -------------------

#ifdef KEYS_PROBE_BIN
class PtyProbe {
public:
    explicit PtyProbe(const char* mode)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
#ifdef TAVIT_TEST_EMULATOR
            execl(TAVIT_TEST_EMULATOR, TAVIT_TEST_EMULATOR, KEYS_PROBE_BIN, mode, (char*)nullptr);
#else
            execl(KEYS_PROBE_BIN, KEYS_PROBE_BIN, mode, (char*)nullptr);
#endif
            _exit(127);
        }
    }
    ~PtyProbe()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Reads output until `token` appears (true) or the time is up.
    bool wait_for(const std::string& token, double seconds = 5.0)
    {
        double end = now_s() + seconds;
        while (out_.find(token) == std::string::npos) {
            double left = end - now_s();
            if (left <= 0 || !pump((int)(left * 1000) + 1))
                return out_.find(token) != std::string::npos;
        }
        return true;
    }
    // Waits until the terminal is out of canonical mode (the probe waits for
    // a key).
    bool wait_raw(double seconds = 5.0)
    {
        double end = now_s() + seconds;
        while (now_s() < end) {
            termios t;
            if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & ICANON))
                return true;
            usleep(1000);
        }
        return false;
    }
    void send(const std::string& s)
    {
        if (write(master_, s.data(), s.size()) < 0)
            ADD_FAILURE() << "write to the terminal failed";
    }
    // Output to the end; the exit status, or -1 on a time-out.
    int finish(double seconds = 10.0)
    {
        double end = now_s() + seconds;
        while (now_s() < end) {
            if (!pump(100)) {
                int st;
                if (waitpid(pid_, &st, WNOHANG) == pid_) {
                    reaped_ = true;
                    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
            }
        }
        return -1;
    }
    const std::string& out() const { return out_; }
    bool canonical_echo() const
    {
        termios t;
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }

private:
    bool pump(int timeout_ms)
    {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        out_.append(buf, (size_t)n);
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_;
};

TEST(SupportKeysTerminal, SingleKeyWithoutEnterOrEcho)
{
    PtyProbe p("getch");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("READY\r\n"));
    ASSERT_TRUE(p.wait_raw());
    p.send("y");
    ASSERT_TRUE(p.wait_for("TERMIOS="));
    EXPECT_EQ(p.finish(), 0);
    // nothing echoed between the prompt and the answer
    EXPECT_NE(p.out().find("READY\r\nKEY=79 BREAK=0\r\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
}

// Ctrl-C while a key is awaited ends the program as usual, with the terminal
// back in its normal mode.
// Ctrl-C at the terminal while a key is awaited is the user's break: the
// wait ends with no key, the break is SIGINT, the program goes on to its own
// end, and the terminal is as it was.
TEST(SupportKeysTerminal, InterruptEndsTheKeyWaitAndRestoresTheTerminal)
{
    PtyProbe p("getch");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("READY\r\n"));
    ASSERT_TRUE(p.wait_raw());
    p.send("\x03");
    EXPECT_EQ(p.finish(), 0) << p.out();
    EXPECT_NE(p.out().find("KEY=00 BREAK=3"), std::string::npos) << p.out();   // ZV_BREAK_SIGINT
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
    EXPECT_TRUE(p.canonical_echo());
}

TEST(SupportKeysTerminal, KbhitLeavesTheKeyForGetch)
{
    PtyProbe p("kbhit");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("READY\r\n"));
    usleep(20000);
    p.send("k");
    ASSERT_TRUE(p.wait_for("TERMIOS="));
    EXPECT_EQ(p.finish(), 0);
    EXPECT_NE(p.out().find("FIRST=0"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("HIT=1 AGAIN=1"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("KEY=6b"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
}

TEST(SupportKeysTerminal, EscStopsALongLoop)
{
    PtyProbe p("break");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("READY\r\n"));
    usleep(30000);
    p.send("a");  // another key is swallowed
    usleep(30000);
    double sent = now_s();
    p.send("\x1b");
    ASSERT_TRUE(p.wait_for("BREAK", 6.0)) << p.out();
    double latency = now_s() - sent;
    printf("terminal: Esc seen after %.2f ms\n", latency * 1e3);
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.out().find("NOBREAK"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("BREAK after"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
    EXPECT_LT(latency, 0.5);
}

TEST(SupportKeysTerminal, ExecutionBreakCostWithNoKey)
{
    PtyProbe p("bench");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("TERMIOS=", 30.0)) << p.out();
    EXPECT_EQ(p.finish(), 0);
    size_t at = p.out().find("NS_PER_CALL=");
    ASSERT_NE(at, std::string::npos) << p.out();
    double ns = atof(p.out().c_str() + at + 12);
    printf("zv_get_execution_break, no key (terminal): %.2f ns per call\n", ns);
    EXPECT_LT(ns, 1000.0);
    EXPECT_NE(p.out().find("SEEN=0"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
}

TEST(SupportKeysTerminal, ClosedOrEmptyInputNeverHangs)
{
    struct Case {
        const char* name;
        tavit_test::RunOptions opts;
        const char* want;
    };
    std::vector<Case> cases(3);
    cases[0] = {"closed", {}, "kbhit=0 get=-1 break=0 getch=0 getch=0 kbhit=0"};
    cases[0].opts.stdin_closed = true;
    cases[1] = {"empty pipe", {}, "kbhit=0 get=-1 break=0 getch=0 getch=0 kbhit=0"};
    cases[2] = {"one key", {}, "kbhit=1 get=121 break=0 getch=0 getch=0 kbhit=0"};
    cases[2].opts.stdin_data = "y";
    for (auto& c : cases) {
        c.opts.timeout_ms = 10000;
        auto r = tavit_test::run_tool(KEYS_PROBE_BIN, {"eof"}, c.opts);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("FILE_FD_LOW=0"), std::string::npos) << c.name << ": " << r.out;
    }
}
#endif

// ---- delays ----------------------------------------------------------------

// Length of one call on the stepped clock: the time between the first and the
// last clock read it made, and the number of reads.
struct Lasted {
    uint64_t ns;
    unsigned long reads;
};

Lasted stepped(void (*fn)(unsigned long), unsigned long arg, uint64_t step_ns)
{
    g_clock.reads = 0;
    g_clock.last_id = -1;
    g_clock.step_ns = step_ns;
    fn(arg);
    g_clock.step_ns = 0;
    return {g_clock.reads ? (g_clock.reads - 1) * step_ns : 0, g_clock.reads};
}

// The drivers count these calls to build their time-outs, so each call must
// last the time it names: it reads the monotonic clock until the named time
// has passed and returns at the first read that shows it.  Checked on the
// stepped clock, so the machine's load plays no part.
TEST(SupportDelay, CallsLastTheTimeTheyName)
{
    const uint64_t k_day_plus_us = 100000000000ull;   // the longest wait of one call
    const uint64_t us_max = ULONG_MAX < k_day_plus_us ? ULONG_MAX : k_day_plus_us;
    const uint64_t ms_max = ULONG_MAX < k_day_plus_us / 1000 ? ULONG_MAX : k_day_plus_us / 1000;
    struct Case {
        const char* name;
        void (*fn)(unsigned long);
        unsigned long arg;
        uint64_t named_ns;
        uint64_t step_ns;
    };
    const Case cases[] = {
        {"us(1)", uefi_stall_micro_second, 1, 1000, 100},
        {"us(1) coarse clock", uefi_stall_micro_second, 1, 1000, 300},
        {"us(1000)", uefi_stall_micro_second, 1000, 1000000, 1000},
        {"ms(1)", uefi_stall_milli_second, 1, 1000000, 1000},
        {"ms(250)", uefi_stall_milli_second, 250, 250000000, 100000},
        // longer than a day: clamped, never wrapped by the conversion to ns
        {"us(max)", uefi_stall_micro_second, ULONG_MAX, us_max * 1000, 100000000000000ull},
        {"ms(max)", uefi_stall_milli_second, ULONG_MAX, ms_max * 1000000, 100000000000ull},
    };
    for (const Case& c : cases) {
        Lasted l = stepped(c.fn, c.arg, c.step_ns);
        EXPECT_GE(l.ns, c.named_ns) << c.name;
        EXPECT_LT(l.ns, c.named_ns + c.step_ns) << c.name;
        EXPECT_EQ(g_clock.last_id, CLOCK_MONOTONIC) << c.name;
    }
    // zero waits and reads no clock
    EXPECT_EQ(stepped(uefi_stall_micro_second, 0, 100).reads, 0u);
    EXPECT_EQ(stepped(uefi_stall_milli_second, 0, 100).reads, 0u);
}

}  // namespace
