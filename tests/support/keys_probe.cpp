// keys_probe: runs the Linux key routines the way the tool does, for the
// terminal and end-of-input tests of tests/unit/support_keys_test.cpp.
//
//   keys_probe getch   READY, then one zv_getch; prints the key and the
//                      break a signal latched
//   keys_probe kbhit   an immediate kbhit, READY, then kbhit until a key
//                      waits (it must stay), then zv_getch takes it
//   keys_probe break   READY, then zv_get_execution_break in a tight loop
//                      until it answers 1 (Esc) or 5 seconds pass
//   keys_probe bench   cost of zv_get_execution_break with no key waiting
//   keys_probe eof     every key routine once at end of input (no terminal),
//                      then whether a new file gets descriptor 0, 1 or 2
//
// Each mode ends with TERMIOS=same when the terminal attributes are as they
// were at start (or there is no terminal).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    termios before;
    bool tty = tcgetattr(0, &before) == 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!strcmp(mode, "getch")) {
        printf("READY\n");
        int c = (unsigned char)zv_getch();
        printf("KEY=%02x BREAK=%d\n", c, zv_get_latched_break());
    } else if (!strcmp(mode, "kbhit")) {
        printf("FIRST=%d\n", kbhit());
        printf("READY\n");
        double end = now_s() + 5;
        int hit = 0;
        while (!(hit = kbhit()) && now_s() < end)
            usleep(1000);
        printf("HIT=%d AGAIN=%d\n", hit, kbhit());
        int c = (unsigned char)zv_getch();
        printf("KEY=%02x\n", c);
    } else if (!strcmp(mode, "break")) {
        printf("READY\n");
        double start = now_s();
        long calls = 0;
        int seen = 0;
        while (now_s() - start < 5) {
            for (int i = 0; i < 1000 && !seen; ++i, ++calls)
                seen = zv_get_execution_break();
            if (seen)
                break;
        }
        printf("%s after %ld calls\n", seen ? "BREAK" : "NOBREAK", calls);
    } else if (!strcmp(mode, "bench")) {
        const long calls = 20000000;
        int seen = 0;
        double start = now_s();
        for (long i = 0; i < calls; ++i)
            seen |= zv_get_execution_break();
        double ns = (now_s() - start) * 1e9 / (double)calls;
        printf("NS_PER_CALL=%.2f SEEN=%d\n", ns, seen);
    } else if (!strcmp(mode, "eof")) {
        double start = now_s();
        int k = kbhit();
        int g = zv_no_waiting_get();
        int b = zv_get_execution_break();
        int c1 = (unsigned char)zv_getch();
        int c2 = (unsigned char)zv_getch();
        int k2 = kbhit();
        printf("kbhit=%d get=%d break=%d getch=%d getch=%d kbhit=%d\n", k, g, b, c1, c2, k2);
        printf("SECONDS=%.3f\n", now_s() - start);
        // A file opened now must not take the number of a closed standard
        // stream (keys would come from it, console text would go into it).
        int fd = open(argv[0], O_RDONLY);
        printf("FILE_FD_LOW=%d\n", fd >= 0 && fd <= 2);
        if (fd >= 0)
            close(fd);
    } else {
        fprintf(stderr, "usage: keys_probe getch|kbhit|break|bench|eof\n");
        return 2;
    }

    termios after;
    bool same = true;
    if (tty) {
        same = tcgetattr(0, &after) == 0 && after.c_lflag == before.c_lflag &&
               after.c_iflag == before.c_iflag && after.c_cc[VMIN] == before.c_cc[VMIN] &&
               after.c_cc[VTIME] == before.c_cc[VTIME];
    }
    printf("TERMIOS=%s\n", same ? "same" : "changed");
    return 0;
}
