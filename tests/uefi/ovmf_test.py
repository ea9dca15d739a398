#!/usr/bin/env python3
"""tavit.efi in the firmware's own shell: boots Debian's OVMF under
qemu-system-x86_64 (TCG) with a FAT image holding tavit.efi, spilist.bin and a
startup.nsh, and checks what the shell shows and the statuses it sees.  QEMU's
bus holds none of the tool's controllers, so no command runs: a file the user
names must then be left as it was (a dump is not created, an existing script
is not touched), while spilist.bin is read through the shell's file services.
The file layer's writing is driven by files_probe.efi (tavit.efi's objects
with an entry of its own): a name is one file, never a pattern, and an output
file replaces the named one only when it is kept.

    tests/uefi/ovmf_test.py BUILD_DIR
"""
import os, re, select, shutil, subprocess, sys, tempfile, time

CODE = '/usr/share/OVMF/OVMF_CODE_4M.fd'
VARS = '/usr/share/OVMF/OVMF_VARS_4M.fd'
ANSI = re.compile(rb'\x1b\[[0-9;?=]*[A-Za-z]')
SCRIPT = r'''@echo -off
fs0:
tavit.efi -v
echo "rc-v=%lasterror%"
tavit.efi -help
echo "rc-help=%lasterror%"
tavit.efi -cmds
echo "rc-cmds=%lasterror%"
tavit.efi -filldata 5
echo "rc-unknown=%lasterror%"
tavit.efi -y -y
echo "rc-dup=%lasterror%"
tavit.efi -l
echo "rc-l=%lasterror%"
tavit.efi -rfb dump.bin -addr 0 -sz 16 -adid 0
echo "rc-rfb=%lasterror%"
tavit.efi -getparm old.nsh -adid 0
echo "rc-old=%lasterror%"
tavit.efi -wbf *.bin
echo "rc-wbf-pattern=%lasterror%"
tavit.efi -wbf new[1].bin
echo "rc-wbf-brackets=%lasterror%"
files_probe.efi write *.dat PATTERN
files_probe.efi write new[1].bin BRACKETS
files_probe.efi size new[1].bin
files_probe.efi stage old.bin drop DROPPED
files_probe.efi stage old.bin keep KEPT
files_probe.efi stage fresh.bin keep FRESH
files_probe.efi stage adir keep FOLDER
files_probe.efi size adir
reset -s
'''


def main():
    build = sys.argv[1]
    work = tempfile.mkdtemp(prefix='tavit-ovmf-')
    try:
        img = os.path.join(work, 'esp.img')
        subprocess.run(['mkfs.vfat', '-C', '-n', 'TAVIT', img, '32768'], check=True, stdout=subprocess.DEVNULL)
        nsh = os.path.join(work, 'startup.nsh')
        open(nsh, 'wb').write(SCRIPT.replace('\n', '\r\n').encode())
        # an existing script: a run that finds no adapter must leave it alone
        old = os.path.join(work, 'old.nsh')
        open(old, 'wb').write(b'echo older\r\n' * 300)
        # files that a pattern would name, and an older dump
        made = {'a.dat': b'first\r\n', 'b.dat': b'second\r\n', 'c.dat': b'third\r\n', 'new1.bin': b'one' * 100,
                'old.bin': b'older dump ' * 100}
        for name, data in made.items():
            open(os.path.join(work, name), 'wb').write(data)
        subprocess.run(['mcopy', '-i', img, os.path.join(build, 'tavit.efi'), os.path.join(build, 'spilist.bin'),
                        os.path.join(build, 'files_probe.efi'), nsh, old] +
                       [os.path.join(work, n) for n in made] + ['::/'], check=True)
        subprocess.run(['mmd', '-i', img, '::/adir'], check=True)
        vars_fd = os.path.join(work, 'vars.fd')
        shutil.copy(VARS, vars_fd)
        cmd = ['timeout', '240', 'qemu-system-x86_64', '-accel', 'tcg', '-machine', 'q35', '-m', '256',
               '-nographic', '-no-reboot', '-net', 'none',
               '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={CODE}',
               '-drive', f'if=pflash,format=raw,unit=1,file={vars_fd}',
               '-drive', f'file={img},format=raw,if=ide']
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        buf, sent = b'', False
        while True:
            r, _, _ = select.select([p.stdout], [], [], 1.0)
            if r:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                if not sent and b'any other key to continue' in ANSI.sub(b'', buf[-4096:]):
                    p.stdin.write(b'\r'); p.stdin.flush(); sent = True
        p.wait()
        text = ANSI.sub(b'', buf).replace(b'\r', b'').decode('utf-8', 'replace')
        print(f'[ovmf] boot and run: {time.monotonic() - t0:.1f} s')
        listing = subprocess.run(['mdir', '-b', '-i', img, '::/'], capture_output=True, text=True).stdout.upper()
        names = sorted(n.rstrip('/').split('/')[-1] for n in listing.split())

        def after(name):
            out = os.path.join(work, 'after-' + name)
            quoted = re.sub(r'([][*?])', r'\\\1', name)   # mtools expands patterns too
            r = subprocess.run(['mcopy', '-o', '-n', '-i', img, '::/' + quoted, out], capture_output=True)
            return open(out, 'rb').read() if r.returncode == 0 else None
        old_after = after('old.nsh')
        checks = [
            ('version', 'Tavit Tool Version: 0.0.0.0022' in text),
            ('-v goes on to detection', 'rc-v=0x3' in text),
            ('help', '-getparm:output parameters to a file(ex:-getparm 1.txt).' in text and 'rc-help=0x3' in text),
            ('command list', 'COMMAND     BRIEF DESCRIPTION' in text and 'rc-cmds=0x3' in text),
            ('unknown flag', "tavit: Unknown flag - '-filldata'" in text and 'rc-unknown=0x2' in text),
            ('duplicated flag', "tavit: Duplicated flag - '-y'" in text and 'rc-dup=0x2' in text),
            ('no adapter on the bus', 'No Adapter Found.' in text and 'rc-l=0x3' in text),
            ('spilist.bin read through the shell (no "can\'t open")', "spilist.bin file can't open" not in text),
            ('no dump file created when no adapter is found', 'OLD.NSH' in listing and 'DUMP.BIN' not in listing and 'rc-rfb=0x3' in text),
            ('an existing script left as it was when no adapter is found',
             old_after == b'echo older\r\n' * 300 and 'rc-old=0x3' in text),
            ('an image named by a pattern is refused',
             "=>*.bin: a file name cannot hold '*' or '?'." in text and 'rc-wbf-pattern=0x2' in text),
            ('an image new[1].bin is not new1.bin',
             "-if:The new[1].bin file can't open." in text and 'rc-wbf-brackets=0x2' in text),
            ('a file named by a pattern is not written, the files it matches are untouched',
             'probe write *.dat: refused' in text and all(after(n) == made[n] for n in ('a.dat', 'b.dat', 'c.dat'))),
            ('brackets are part of the name', 'probe write new[1].bin: written' in text and
             'probe size new[1].bin: 8' in text and after('new[1].bin') == b'BRACKETS' and
             after('new1.bin') == made['new1.bin']),
            ('a dropped output leaves the older file', 'probe stage old.bin: dropped' in text),
            ('a kept output replaces the older file', 'probe stage old.bin: kept' in text and after('old.bin') == b'KEPT'),
            ('a kept output makes a new file', 'probe stage fresh.bin: kept' in text and after('fresh.bin') == b'FRESH'),
            ('a folder is no file', 'probe stage adir: refused' in text and 'probe size adir: refused' in text),
            ('no temporary file is left', not any('TAVIT-' in n for n in names)),
        ]
        bad = [n for n, ok in checks if not ok]
        for n, ok in checks:
            print(f'[ovmf] {"ok  " if ok else "FAIL"} {n}')
        if bad:
            print(text)
            print(names)
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
