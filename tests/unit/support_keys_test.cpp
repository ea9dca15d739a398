// Linux keys (terminal, pipe, file, /dev/null, closed input), time and delays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support_stdin.h"
#include "platform/platform.h"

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
    EXPECT_NE(p.out().find("READY\r\nKEY=79\r\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("TERMIOS=same"), std::string::npos) << p.out();
}

// Ctrl-C while a key is awaited ends the program as usual, with the terminal
// back in its normal mode.
TEST(SupportKeysTerminal, InterruptRestoresTheTerminal)
{
    PtyProbe p("getch");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("READY\r\n"));
    ASSERT_TRUE(p.wait_raw());
    p.send("\x03");
    EXPECT_EQ(p.finish(), 128 + SIGINT) << p.out();
    EXPECT_EQ(p.out().find("KEY="), std::string::npos) << p.out();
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

// Median duration in microseconds of `calls` calls of fn(arg).
double median_us(void (*fn)(unsigned long), unsigned long arg, int calls)
{
    std::vector<double> t;
    t.reserve((size_t)calls);
    for (int i = 0; i < calls; ++i) {
        double a = now_s();
        fn(arg);
        t.push_back((now_s() - a) * 1e6);
    }
    std::nth_element(t.begin(), t.begin() + calls / 2, t.end());
    return t[(size_t)calls / 2];
}

// The drivers count these calls to build their time-outs, so each call must
// last the time it names.  Medians of many calls; on a busy machine one
// more try.
// The upper bounds leave at least five times the overshoot measured on a
// loaded two-core machine (median of a 1 us delay: 1.10 us natively and in the
// sanitizer build, 1.68 us under the instruction-set emulator, where reading
// the clock costs more than a microsecond).
#ifdef TAVIT_TEST_EMULATOR
constexpr double kOneMicroMax = 5.0;
constexpr double kZeroMax = 1.5;
#else
constexpr double kOneMicroMax = 2.0;
constexpr double kZeroMax = 0.5;
#endif

TEST(SupportDelay, CallsLastTheTimeTheyName)
{
    double one = 0, thousand = 0, ms = 0;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        one = median_us(uefi_stall_micro_second, 1, 20001);
        thousand = median_us(uefi_stall_micro_second, 1000, 301);
        ms = median_us(uefi_stall_milli_second, 1, 301);
        ok = one >= 1.0 && one <= kOneMicroMax && thousand >= 980 && thousand <= 1020 && ms >= 980 && ms <= 1020;
    }
    printf("median uefi_stall_micro_second(1) = %.3f us, (1000) = %.1f us, uefi_stall_milli_second(1) = %.1f us\n",
           one, thousand, ms);
    EXPECT_GE(one, 1.0);
    EXPECT_LE(one, kOneMicroMax);
    EXPECT_GE(thousand, 980.0);
    EXPECT_LE(thousand, 1020.0);
    EXPECT_GE(ms, 980.0);
    EXPECT_LE(ms, 1020.0);

    double zero = median_us(uefi_stall_micro_second, 0, 1001);
    double zero_ms = median_us(uefi_stall_milli_second, 0, 1001);
    EXPECT_LT(zero, kZeroMax);
    EXPECT_LT(zero_ms, kZeroMax);
}

}  // namespace
