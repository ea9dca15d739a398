/*
 * Keys and time on Linux.
 *
 * Standard input may be a terminal, a pipe, a file, /dev/null or closed.
 *  - On a terminal a key is read alone, without echo and without Enter: the
 *    terminal is switched out of canonical mode for the duration of the call
 *    and its attributes are put back before the call returns (and if the
 *    program is ended by a signal while it waits for a key).
 *  - Elsewhere bytes are read as they come; the end of the input means that
 *    no key is waiting, and zv_getch answers 0 there instead of waiting
 *    forever (0 is neither a confirmation nor an adapter number).  A prompt
 *    reads a whole line there (zv_read_answer), so that a script's "y" or
 *    "2" answers as typed, and the break (Esc) is looked for only on a
 *    terminal: the checks of long loops must not eat the answers that a
 *    script has piped in for the prompts still to come.
 *  - kbhit keeps the key it saw in a one-byte slot of its own instead of
 *    pushing it back into the stream; the other key routines take it from
 *    there first.
 *
 * zv_get_execution_break is polled once per byte by long loops, so it looks
 * at the terminal only every few milliseconds; between looks it costs a
 * counter decrement and, now and then, a read of the monotonic clock.
 *
 * SIGINT, SIGTERM and SIGHUP are the user's break too: from the start of the
 * program their handler only notes the signal (the first one), and
 * zv_get_execution_break answers it from then on, so the run stops at its
 * next safe point through its normal path (its clean-up included), never
 * between an erase and the programming back of the bytes kept around it.
 * A second signal changes nothing; SIGKILL is the way out of a run that must
 * end at once.  A signal ignored when the program starts (nohup) stays
 * ignored.  A key wait (zv_getch, an answer line) ends at the signal.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "keys_internal.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

namespace {

int g_pending = -1;       /* key seen by kbhit and not yet taken */
bool g_input_ended = false;

/* zv_get_execution_break's pacing */
const uint64_t k_break_check_ns = 4000000;   /* look at the input every 4 ms */
const uint64_t k_clock_min_ns = 250000;      /* calls come fast: read the clock less often */
const uint64_t k_clock_max_ns = 1000000;     /* calls come slowly: read it at every call */
const uint32_t k_stride_max = 32;            /* bounds the delay when a loop slows down */
uint32_t g_stride = 1;
uint32_t g_countdown = 1;
uint64_t g_last_clock_ns = 0;
uint64_t g_last_check_ns = 0;
bool g_checked_once = false;

/* The break signal received, 0 none; written by the handler only. */
volatile sig_atomic_t g_break_signal = 0;
const int k_break_signals[] = {SIGINT, SIGTERM, SIGHUP};

/* Terminal state while a key is awaited, for the signal handler. */
struct termios g_saved_termios;
volatile sig_atomic_t g_termios_changed = 0;
const int k_restore_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_actions[sizeof(k_restore_signals) / sizeof(k_restore_signals[0])];

uint64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/*
 * A program started with standard input (or output) closed would hand that
 * descriptor number to the first file it opens, and would then read its keys
 * from the image file or write its console text into the dump file.  Such
 * descriptors are opened on /dev/null before anything else runs.
 */
struct std_fds_guard {
    std_fds_guard()
    {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
                int nfd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
                if (nfd >= 0 && nfd != fd) {
                    dup2(nfd, fd);
                    close(nfd);
                }
            }
        }
    }
};
std_fds_guard g_std_fds_guard;

bool stdin_is_terminal(struct termios* attrs)
{
    return tcgetattr(0, attrs) == 0;
}

/* Only the foreground process may change or read the terminal; a program run
 * in the background sees no key instead of being stopped. */
bool terminal_is_ours()
{
    pid_t fg = tcgetpgrp(0);
    return fg != -1 && fg == getpgrp();
}

void note_break_signal(int sig)
{
    if (!g_break_signal)
        g_break_signal = sig;
}

/* Installed before anything else runs. */
struct break_signals_guard {
    break_signals_guard()
    {
        for (int sig : k_break_signals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0 || (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
                continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = note_break_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);   /* no SA_RESTART: a key wait returns */
        }
    }
};
break_signals_guard g_break_signals_guard;


void restore_on_signal(int sig)
{
    int saved_errno = errno;
    if (g_termios_changed) {
        tcsetattr(0, TCSANOW, &g_saved_termios);
        g_termios_changed = 0;
    }
    for (size_t i = 0; i < sizeof(k_restore_signals) / sizeof(k_restore_signals[0]); ++i) {
        if (k_restore_signals[i] == sig)
            sigaction(sig, &g_old_actions[i], nullptr);
    }
    errno = saved_errno;
    raise(sig); /* delivered with the previous disposition once we return */
}

void install_restore_handlers()
{
    for (size_t i = 0; i < sizeof(k_restore_signals) / sizeof(k_restore_signals[0]); ++i) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restore_on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(k_restore_signals[i], nullptr, &g_old_actions[i]);
        /* a break signal ends the key wait instead: the wait restores */
        if (g_old_actions[i].sa_handler == SIG_IGN || g_old_actions[i].sa_handler == note_break_signal)
            continue;
        sigaction(k_restore_signals[i], &sa, nullptr);
    }
}

void remove_restore_handlers()
{
    for (size_t i = 0; i < sizeof(k_restore_signals) / sizeof(k_restore_signals[0]); ++i) {
        if (g_old_actions[i].sa_handler == SIG_IGN || g_old_actions[i].sa_handler == note_break_signal)
            continue;
        sigaction(k_restore_signals[i], &g_old_actions[i], nullptr);
    }
}

/* Waits until standard input has something to read or a break signal came:
 * 1 then, 0 after a short while without either.  A signal that arrives just
 * before a blocking read would not interrupt it, so the wait looks at the
 * flag again at least every 100 ms. */
int input_ready_or_break()
{
    if (g_break_signal)
        return 1;
    struct pollfd pfd = {0, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    return r > 0 || g_break_signal;
}

/* Reads one byte from standard input, waiting if need be.  -1 at the end of
 * the input or on a read error. */
int read_byte_waiting()
{
    for (;;) {
        unsigned char c;
        if (!input_ready_or_break())
            continue;
        if (g_break_signal)
            return -2;   /* the break: the wait ends, the input has not */
        ssize_t n = read(0, &c, 1);
        if (n == 1)
            return c;
        if (n == 0)
            return -1;
        if (errno == EINTR && g_break_signal)
            return -2;   /* the break: the wait ends, the input has not */
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            /* someone left the descriptor non-blocking: wait for data */
            struct pollfd pfd = {0, POLLIN, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        return -1;
    }
}

/* Takes a waiting byte without waiting: the byte, -1 when none is waiting.
 * Marks the input as ended when it is. */
int read_byte_now()
{
    struct termios saved;
    if (stdin_is_terminal(&saved)) {
        if (!terminal_is_ours())
            return -1;
        struct termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(0, TCSANOW, &raw) != 0)
            return -1;
        unsigned char c;
        ssize_t n;
        do {
            n = read(0, &c, 1);
        } while (n < 0 && errno == EINTR);
        tcsetattr(0, TCSANOW, &saved);
        return n == 1 ? c : -1;
    }

    struct pollfd pfd = {0, POLLIN, 0};
    int r;
    do {
        r = poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (pfd.revents & POLLNVAL)) {
        g_input_ended = true;
        return -1;
    }
    if (r == 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        return -1;
    unsigned char c;
    ssize_t n;
    do {
        n = read(0, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1)
        return c;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        g_input_ended = true;
    return -1;
}

/* The waiting key, consumed, or -1. */
int take_key_now()
{
    if (g_pending >= 0) {
        int c = g_pending;
        g_pending = -1;
        return c;
    }
    if (g_input_ended)
        return -1;
    return read_byte_now();
}

} // namespace

void zv_keys_reset(void)
{
    g_pending = -1;
    g_input_ended = false;
    g_stride = 1;
    g_countdown = 1;
    g_last_clock_ns = 0;
    g_last_check_ns = 0;
    g_checked_once = false;
}

char zv_getch(void)
{
    fflush(stdout);
    if (g_pending >= 0) {
        int c = g_pending;
        g_pending = -1;
        return (char)c;
    }
    if (g_input_ended)
        return 0;

    struct termios saved;
    if (!stdin_is_terminal(&saved)) {
        int c = read_byte_waiting();
        if (c == -2)
            return 0;
        if (c < 0) {
            g_input_ended = true;
            return 0;
        }
        return (char)c;
    }

    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOPRT | ECHOKE);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    g_saved_termios = saved;
    install_restore_handlers();
    g_termios_changed = 1;
    tcsetattr(0, TCSANOW, &raw);
    int c;
    for (;;) {
        unsigned char b;
        if (!input_ready_or_break())
            continue;
        if (g_break_signal) {
            c = -2;   /* the break: no key */
            break;
        }
        ssize_t n = read(0, &b, 1);
        if (n == 1) {
            c = b;
            break;
        }
        if (n < 0 && errno == EINTR && g_break_signal) {
            c = -2;   /* the break: no key */
            break;
        }
        if (n < 0 && errno == EINTR) {
            if (!g_termios_changed) {
                /* a handler of the program ran and returned: raw mode again */
                install_restore_handlers();
                g_termios_changed = 1;
                tcsetattr(0, TCSANOW, &raw);
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {0, POLLIN, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        c = -1; /* hang-up or read error: the terminal is gone */
        break;
    }
    if (g_termios_changed) {
        tcsetattr(0, TCSANOW, &saved);
        g_termios_changed = 0;
    }
    remove_restore_handlers();
    if (c == -2)
        return 0;
    if (c < 0) {
        g_input_ended = true;
        return 0;
    }
    return (char)c;
}

int kbhit(void)
{
    if (g_pending >= 0)
        return 1;
    if (g_input_ended)
        return 0;
    int c = read_byte_now();
    if (c < 0)
        return 0;
    g_pending = c;
    return 1;
}

int zv_is_console(int which)
{
    return isatty(which == 0 ? 0 : 1) ? 1 : 0;
}

int zv_read_answer(char* buf, unsigned size)
{
    struct termios attrs;
    if (g_pending < 0 && stdin_is_terminal(&attrs)) {
        char c = zv_getch();
        if (g_input_ended)
            return -1;
        buf[0] = c;
        buf[1] = 0;
        return 1;
    }
    fflush(stdout);
    unsigned n = 0;
    bool any = false;
    for (;;) {
        int c;
        if (g_pending >= 0) {
            c = g_pending;
            g_pending = -1;
        } else {
            c = g_input_ended ? -1 : read_byte_waiting();
        }
        if (c == -2)
            break;   /* the break: the line read so far, the caller sees the break */
        if (c < 0) {
            g_input_ended = true;
            if (!any)
                return -1;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (c != '\r' && n + 1 < size)
            buf[n++] = (char)c;
    }
    buf[n] = 0;
    return (int)n;
}

int zv_get_latched_break(void)
{
    if (g_break_signal == SIGTERM)
        return ZV_BREAK_SIGTERM;
    if (g_break_signal == SIGHUP)
        return ZV_BREAK_SIGHUP;
    return g_break_signal ? ZV_BREAK_SIGINT : 0;
}

int zv_get_execution_break(void)
{
    if (int latched = zv_get_latched_break())
        return latched;
    if (int kind = tavit_platform_break_event())
        return kind;
    if (g_pending >= 0) {
        int c = g_pending;
        g_pending = -1;
        return c == 27 ? ZV_BREAK_ESC : 0;
    }
    if (g_input_ended)
        return 0;

    /* Pace: read the clock only every g_stride calls; the stride grows while
     * calls come fast and drops to 1 as soon as they come slowly. */
    if (--g_countdown != 0)
        return 0;
    uint64_t now = monotonic_ns();
    uint64_t since_clock = now - g_last_clock_ns;
    if (since_clock < k_clock_min_ns) {
        if (g_stride < k_stride_max)
            g_stride <<= 1;
    } else if (since_clock > k_clock_max_ns) {
        g_stride = 1;
    }
    g_last_clock_ns = now;
    g_countdown = g_stride;
    if (g_checked_once && now - g_last_check_ns < k_break_check_ns)
        return 0;
    g_checked_once = true;
    g_last_check_ns = now;

    struct termios attrs;
    if (!stdin_is_terminal(&attrs))
        return 0;   /* a script's input holds answers, not keys */
    return take_key_now() == 27 ? ZV_BREAK_ESC : 0;
}

int zv_no_waiting_get(void)
{
    return take_key_now();
}

uint32_t zv_get_current_time_per_seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint32_t)tv.tv_sec;
}
