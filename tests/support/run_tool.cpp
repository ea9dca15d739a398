/*
 * Runs a program as a child process for the tests and gathers its output, error text and exit
 * status, with small helpers for files and printed counters. run_tool times run_tool_once and can
 * log the run. run_tool_once forks, joins the child to pipes or a pseudo-terminal, feeds its input
 * first and then polls both outputs until they end, the deadline passes or a terminal child exits.
 * TempDir owns a scratch folder for as long as the object lives.
 */
#include "run_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavit_test {

// Monotonic, so setting the system clock cannot stretch or cut a timeout.
static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static RunResult run_tool_once(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& opts);

RunResult run_tool(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& opts)
{
    const long long t0 = now_ms();
    RunResult r = run_tool_once(program, args, opts);
    if (const char* log = getenv("TAVIT_TEST_RUN_LOG")) {
        std::string line = std::to_string(now_ms() - t0) + (r.timed_out ? " TIMEOUT " : " ") + program;
        for (const auto& a : args) line += " " + a;
        line += "\n";
        // Append mode and a single write keep each line whole at the end of the log when several
        // test processes share it.
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ssize_t n = write(fd, line.data(), line.size());
            (void)n;
            close(fd);
        }
    }
    return r;
}

static RunResult run_tool_once(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& opts)
{
    RunResult r;
    int outp[2], errp[2], inp[2];
    if (pipe(errp) != 0) return r;
    int master = -1;
    pid_t pid;
    // On a terminal, what the test types is there before the program starts
    // (typed ahead): the child waits until the parent has written it, so a
    // key check early in the run sees it however fast or slow the machine.
    int syncp[2] = {-1, -1};
    // The child is held back only for input under 1024 bytes: it reads nothing while it waits, so
    // longer input could fill the terminal buffer and block the parent's write for good.
    if (opts.use_pty && !opts.stdin_data.empty() && opts.stdin_data.size() < 1024 && pipe(syncp) != 0) return r;
    if (opts.use_pty) {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
    } else {
        if (pipe(outp) != 0 || pipe(inp) != 0) return r;
        pid = fork();
    }
    if (pid < 0) return r;
    if (pid == 0) {
        if (syncp[0] >= 0) {
            char c;
            // The parent sends no byte here; the read ends when the last write end is closed. The
            // child must therefore drop its own copy first or it would wait for itself.
            close(syncp[1]);
            while (read(syncp[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(syncp[0]);
        }
        if (!opts.use_pty) {
            dup2(inp[0], 0);
            dup2(outp[1], 1);
            close(inp[0]); close(inp[1]); close(outp[0]); close(outp[1]);
            // Leaves descriptor 0 unused, which differs from an empty input: the program's reads
            // fail instead of meeting end of file.
            if (opts.stdin_closed) close(0);
        }
        // Also done on a terminal, so error text stays apart from r.out in both modes.
        dup2(errp[1], 2);
        close(errp[0]); close(errp[1]);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        for (const auto& kv : opts.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> argv;
#ifdef TAVIT_TEST_EMULATOR
        // i386 programs on a kernel that cannot run them: through the emulator
        const char* emulator = TAVIT_TEST_EMULATOR;
        argv.push_back(const_cast<char*>(emulator));
#endif
        // TAVIT_TEST_VALGRIND=1: the Linux program (tavit) runs under memcheck;
        // a memory error or a definite leak makes it exit with 99.
        const char* vg = getenv("TAVIT_TEST_VALGRIND");
        // A name without a slash gives npos + 1 = 0, hence the whole name.
        const std::string base = program.substr(program.find_last_of('/') + 1);
        if (base != "tavit") vg = nullptr;
        static char vg_args[][40] = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                                     "--errors-for-leak-kinds=definite", "--track-fds=no"};
        if (vg && *vg && *vg != '0')
            for (auto& a : vg_args) argv.push_back(a);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    // While the parent held a write end itself, reading would never meet end of file.
    close(errp[1]);
    int outfd, infd;
    if (opts.use_pty) {
        outfd = master;
        infd = master;
    } else {
        close(inp[0]);
        close(outp[1]);
        outfd = outp[0];
        infd = inp[1];
    }
    // Feed standard input in one go; small inputs fit the pipe or the pty buffer.
    if (!opts.stdin_data.empty()) {
        size_t off = 0;
        while (off < opts.stdin_data.size()) {
            ssize_t n = write(infd, opts.stdin_data.data() + off, opts.stdin_data.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
    }
    // Closing the pipe gives the child end of input. On a terminal infd is also the descriptor
    // output is read from, so it stays open.
    if (!opts.use_pty) close(infd);
    if (syncp[0] >= 0) {
        close(syncp[0]);
        close(syncp[1]);   // the child goes on
    }

    long long deadline = now_ms() + opts.timeout_ms;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2];
        int n = 0;
        int oi = -1, ei = -1;
        if (out_open) { fds[n] = {outfd, POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {errp[0], POLLIN, 0}; ei = n++; }
        // Waits 200 ms at most, so that the deadline and a terminal child's exit are checked even
        // when nothing is printed.
        int pr = poll(fds, n, (int)(left < 200 ? left : 200));
        if (pr < 0 && errno != EINTR) break;
        // A hangup still leads to a read, since buffered output may remain. The stream counts as
        // ended at 0 (pipe) or an error (terminal whose other side is closed).
        if (oi >= 0 && (fds[oi].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(outfd, buf, sizeof buf);
            if (k > 0) r.out.append(buf, (size_t)k); else out_open = false;
        }
        if (ei >= 0 && (fds[ei].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(errp[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, (size_t)k); else err_open = false;
        }
        // Another process may keep the terminal open after the child exits, so after a quiet poll
        // the exit itself is checked. This waitpid reaps the child, hence the return here instead
        // of a second wait below.
        if (opts.use_pty && pr == 0) {
            int st;
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                // drain what is left on the terminal
                while (true) {
                    pollfd f = {outfd, POLLIN, 0};
                    if (poll(&f, 1, 50) <= 0) break;
                    ssize_t k = read(outfd, buf, sizeof buf);
                    if (k <= 0) break;
                    r.out.append(buf, (size_t)k);
                }
                // A death by signal is reported as 128 plus its number, as shells do: SIGKILL (9)
                // gives 137.
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                close(outfd);
                close(errp[0]);
                return r;
            }
        }
    }
    close(outfd);
    close(errp[0]);
    int st = 0;
    // A killed child is reaped too, but its status is not stored; timed_out tells that case.
    waitpid(pid, &st, 0);
    if (!r.timed_out) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/tavit-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // "/tmp" is the fallback when mkdtemp failed and must not be deleted. The error code keeps the
    // destructor from throwing.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

bool copy_file(const std::string& from, const std::string& to)
{
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// Takes the first match, and the colon must directly follow the quoted key: with key "erase",
// {"erase": 12} gives 12. A missing key gives 0, the same as a stored 0.
unsigned long long stat_value(const std::string& json, const char* key)
{
    std::string k = std::string("\"") + key + "\":";
    size_t p = json.find(k);
    if (p == std::string::npos)
        return 0;
    return std::strtoull(json.c_str() + p + k.size(), nullptr, 10);
}

}  // namespace tavit_test
