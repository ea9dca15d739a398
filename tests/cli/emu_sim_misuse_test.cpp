// tavit-sim run the wrong way: stopped by signals, crashing, pointed at
// folders and endless files, told to write over its own flash image, fed a
// chip list whose sizes cannot be walked.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"

#ifdef TAVIT_SIM_BIN

namespace {

using tavit_test::read_file;
using tavit_test::run_tool;
using tavit_test::RunOptions;
using tavit_test::TempDir;
using tavit_test::write_file;

// Under AddressSanitizer its own handler reports SIGSEGV and SIGBUS and exits
// with a status instead of the signal (after the tree has been removed).
#if defined(__SANITIZE_ADDRESS__)
const bool kSanitizerTakesFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitizerTakesFaults = true;
#else
const bool kSanitizerTakesFaults = false;
#endif
#else
const bool kSanitizerTakesFaults = false;
#endif

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The names in a folder, one per line ("" when empty).
std::string list_dir(const std::string& path)
{
    std::string names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
        names += e.path().filename().string() + "\n";
    return names;
}

// tavit-sim on a terminal, with its private tree under `tmpdir`, waiting at
// a confirmation prompt.
class SimOnTerminal {
public:
    SimOnTerminal(const TempDir& cwd, const std::string& tmpdir, const std::vector<std::string>& args)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (chdir(cwd.path().c_str()) != 0)
                _exit(126);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            unsetenv("TAVIT_SIM_MACHINE");
            std::vector<char*> argv;
#ifdef TAVIT_TEST_EMULATOR
            argv.push_back(const_cast<char*>(TAVIT_TEST_EMULATOR));
#endif
            argv.push_back(const_cast<char*>(TAVIT_SIM_BIN));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~SimOnTerminal()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads the terminal until `text` shows (true); false when the program
    // ends first or hangs (the shared hang limit).
    bool wait_for(const std::string& text)
    {
        long long deadline = now_ms() + tavit_test::kHangLimitMs;
        char buf[4096];
        while (out_.find(text) == std::string::npos) {
            long long left = deadline - now_ms();
            if (left <= 0)
                return false;
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0)
                continue;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                return false;
            out_.append(buf, (size_t)n);
        }
        return true;
    }
    void type(const std::string& keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
    }
    // The wait status, or -1 when the program is still running at the hang limit.
    int wait_status()
    {
        for (long long deadline = now_ms() + tavit_test::kHangLimitMs; now_ms() < deadline;) {
            // keep the terminal drained so that the program never blocks on output
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0)
                    out_.append(buf, (size_t)n);
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return st;
            }
        }
        return -1;
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string out_;
};

void copy_list(const TempDir& dir)
{
    ASSERT_TRUE(tavit_test::copy_file(std::string(TAVIT_BINARY_DIR) + "/spilist.bin", dir.file("spilist.bin")));
}

// The private device tree went with a signal; the exit status still tells it.
TEST(TavitSimMisuse, SignalsRemoveTheDeviceTree)
{
    TempDir dir;
    copy_list(dir);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV, SIGBUS, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir tmp;
        SimOnTerminal sim(dir, tmp.path(), {"-wpa"});
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(sim.wait_for("Press \"Y\" to start")) << sim.output();
        EXPECT_NE(list_dir(tmp.path()), "") << "the tree is there while the tool runs";
        kill(sim.pid(), sig);
        int st = sim.wait_status();
        ASSERT_NE(st, -1) << "still running";
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            // the user's break: the prompt is answered no, the run ends
            // through its normal path (not carried out)
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << st << sim.output();
            EXPECT_TRUE(sim.wait_for(std::string("Stopped by ") + (sig == SIGINT    ? "SIGINT"
                                                                  : sig == SIGTERM ? "SIGTERM"
                                                                                   : "SIGHUP") +
                                     " at the prompt: taken as no."))
                << sim.output();
        } else if (!(kSanitizerTakesFaults && (sig == SIGSEGV || sig == SIGBUS))) {
            EXPECT_TRUE(WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), sig);
        }
        EXPECT_EQ(list_dir(tmp.path()), "");
    }
}

// A real crash: the chip's image file is cut short under the running tool,
// and the erase then touches pages that no longer exist (SIGBUS).
TEST(TavitSimMisuse, CrashRemovesTheDeviceTree)
{
    TempDir dir;
    copy_list(dir);
    TempDir tmp;
    SimOnTerminal sim(dir, tmp.path(), {"-wpa"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait_for("Press \"Y\" to start")) << sim.output();
    ASSERT_EQ(truncate(dir.file(".tavit-sim/korvu-spi.bin").c_str(), 0), 0);
    sim.type("Y");
    int st = sim.wait_status();
    ASSERT_NE(st, -1) << "still running";
    if (!kSanitizerTakesFaults) {
        EXPECT_TRUE(WIFSIGNALED(st)) << st << sim.output();
        EXPECT_EQ(WTERMSIG(st), SIGBUS);
    }
    EXPECT_EQ(list_dir(tmp.path()), "");
}

// An ignored signal stays ignored (as under nohup): the run goes on.
TEST(TavitSimMisuse, IgnoredHangupStaysIgnored)
{
    TempDir dir;
    copy_list(dir);
    TempDir tmp;
    struct sigaction ign, old;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &old);   // inherited by the program
    SimOnTerminal sim(dir, tmp.path(), {"-wpa"});
    sigaction(SIGHUP, &old, nullptr);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait_for("Press \"Y\" to start")) << sim.output();
    kill(sim.pid(), SIGHUP);
    sim.type("n");
    int st = sim.wait_status();
    ASSERT_NE(st, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(list_dir(tmp.path()), "");
}

TEST(TavitSimMisuse, MachineFileThatIsAFolderOrEndlessIsRefused)
{
    TempDir dir;
    copy_list(dir);
    mkdir(dir.file("machine").c_str(), 0755);
    struct Case {
        std::string machine, err;
    } cases[] = {
        {dir.file("machine"), "tavit-sim: " + dir.file("machine") + ": cannot read machine file: Is a directory\n"},
        {"/dev/zero", "tavit-sim: /dev/zero: machine file is larger than 1048576 bytes (1 MiB)\n"},
    };
    for (const Case& c : cases) {
        RunOptions o;
        o.cwd = dir.path();
        o.env["TAVIT_SIM_MACHINE"] = c.machine;
        o.stdin_closed = true;
        auto r = run_tool(TAVIT_SIM_BIN, {"-l"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Opening the chip's own image as the dump file emptied it under the chip's
// mapping: the first flash access then killed the tool (SIGBUS).
TEST(TavitSimMisuse, FlashImageIsNoOutputFile)
{
    TempDir dir;
    copy_list(dir);
    symlink(".tavit-sim/korvu-spi.bin", dir.file("link.bin").c_str());
    RunOptions o;
    o.cwd = dir.path();
    o.stdin_closed = true;
    ASSERT_EQ(run_tool(TAVIT_SIM_BIN, {"-l"}, o).status, 0);
    std::string image = dir.file(".tavit-sim/korvu-spi.bin");
    std::string before = read_file(image);
    ASSERT_EQ(before.size(), 0x100000u);

    struct Case {
        std::vector<std::string> args;
        std::string name;
    } cases[] = {
        {{"-rfb", ".tavit-sim/korvu-spi.bin", "-addr", "0", "-sz", "16"}, ".tavit-sim/korvu-spi.bin"},
        {{"-rfb", "./.tavit-sim/../.tavit-sim/korvu-spi.bin", "-addr", "0", "-sz", "16"},
         "./.tavit-sim/../.tavit-sim/korvu-spi.bin"},
        {{"-rfb", image, "-addr", "0", "-sz", "16"}, image},
        {{"-rfb", "link.bin", "-addr", "0", "-sz", "16"}, "link.bin"},
        {{"-getparm", ".tavit-sim/korvu-spi.bin", "-adid", "0"}, ".tavit-sim/korvu-spi.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_tool(TAVIT_SIM_BIN, c.args, o);
        // the output file is created by its command, which finds it refused
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find(">>The " + c.name + " file can't open.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "tavit-sim: " + c.name +
                             ": refused as an output file: it is the flash image '.tavit-sim/korvu-spi.bin' of the "
                             "emulated machine\n");
        EXPECT_EQ(read_file(image), before);
    }
    // Any other file is written as before.
    auto r = run_tool(TAVIT_SIM_BIN, {"-rfb", "copy.bin", "-addr", "0", "-sz", "16"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir.file("copy.bin")), before.substr(0, 16));

    // The images of a machine file are guarded the same way.
    write_file(dir.file("m.toml"), "[[controller]]\nlocation = \"0000:03:00.0\"\nid = \"1e7a:7a13\"\n"
                                   "family = \"korvu-plus\"\n[controller.spi]\nchip = \"W25Q80\"\nimage = \"chip.bin\"\n");
    o.env["TAVIT_SIM_MACHINE"] = dir.file("m.toml");
    r = run_tool(TAVIT_SIM_BIN, {"-rfb", "chip.bin", "-addr", "0", "-sz", "16"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("chip.bin: refused as an output file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("chip.bin")).size(), 0x100000u);
}

// A list entry of size 0xFFFFFFFF made -wpa erase and blank-check 4 GiB
// (about 90 s, silently).  The list is refused with the entry named.
TEST(TavitSimMisuse, ChipListEntryOfUnwalkableSizeIsRefused)
{
    TempDir dir;
    copy_list(dir);
    std::string page = read_file(dir.file("spilist.bin"));
    ASSERT_GE(page.size(), 2944u);
    int found = -1;
    for (int i = 0; i < 64 && found < 0; i++) {
        size_t e = 128 + 44 * (size_t)i;
        if ((uint8_t)page[e] == 3 && (uint8_t)page[e + 1] == 0xEF && (uint8_t)page[e + 2] == 0x40 &&
            (uint8_t)page[e + 3] == 0x14)
            found = i;
    }
    ASSERT_GE(found, 0) << "the list names the W25Q80 (EF 40 14)";
    size_t e = 128 + 44 * (size_t)found;
    for (int k = 0; k < 4; k++)
        page[e + 16 + k] = (char)0xFF;
    uint32_t sect = 0;
    for (int k = 0; k < 4; k++)
        sect |= (uint32_t)(uint8_t)page[e + 20 + k] << (8 * k);
    page[5] = 0;
    unsigned sum = 0;
    for (unsigned char ch : page)
        sum += ch;
    page[5] = (char)(0x100 - (sum & 0xFF));
    write_file(dir.file("spilist.bin"), page);

    RunOptions o;
    o.cwd = dir.path();
    o.stdin_closed = true;
    auto r = run_tool(TAVIT_SIM_BIN, {"-wpa", "-y"}, o);
    char line[160];
    std::snprintf(line, sizeof line,
                  "SPI Flash chips list: entry %d (ID EF 40 14): size 0xFFFFFFFF is not a whole number of sectors "
                  "of 0x%lX.\n",
                  found, (unsigned long)sect);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No SPI Flash chips list file.\n"), std::string::npos) << r.out;
}

}  // namespace

#endif  // TAVIT_SIM_BIN
