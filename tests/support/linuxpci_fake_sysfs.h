// A fake sysfs PCI device directory and a fake physical-memory file, for the
// Linux discovery code (TAVIT_SYSFS_ROOT, TAVIT_MEM_DEVICE).
//
// Each device is a directory named like 0000:03:00.0 holding `vendor`,
// `device`, `resource` (text, as the kernel writes it) and `config` (binary).
// The memory file is sparse: BAR addresses are offsets into it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run_tool.h"

namespace tavit_test {

struct FakeBar {
    uint64_t start = 0;
    uint64_t end = 0;     // 0 = no BAR
    uint64_t flags = 0x40200;
};

struct FakePciDevice {
    std::string name;                 // "0000:03:00.0"
    uint16_t vendor = 0x1E7A;
    uint16_t device = 0x7A1E;
    uint16_t subvendor = 0x1E7A;
    uint16_t subdevice = 0x0001;
    uint32_t class_rev = 0x01060101;
    uint32_t link = 0x10120040;       // dword 0x80: link status speed 2
    FakeBar bar[6];
    size_t config_size = 512;
    std::string resource_text;        // replaces the generated resource file when set
};

class FakeSysfs {
public:
    // mem_size: size of the sparse memory file (covers every BAR address used).
    explicit FakeSysfs(const TempDir& dir, uint64_t mem_size = 0x1000000)
        : root_(dir.file("devices")), mem_(dir.file("mem"))
    {
        mkdir(root_.c_str(), 0755);
        int fd = open(mem_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (ftruncate(fd, (off_t)mem_size) != 0) perror("ftruncate");
            close(fd);
        }
    }

    const std::string& root() const { return root_; }
    const std::string& mem() const { return mem_; }
    std::string dev_file(const std::string& name, const std::string& file) const
    {
        return root_ + "/" + name + "/" + file;
    }

    static std::string hex4(uint16_t v)
    {
        char b[16];
        snprintf(b, sizeof(b), "0x%04x\n", (unsigned)v);
        return b;
    }

    static std::vector<uint8_t> config_image(const FakePciDevice& d)
    {
        std::vector<uint8_t> c(d.config_size, 0);
        auto put32 = [&](size_t off, uint32_t v) {
            for (int k = 0; k < 4; k++)
                if (off + k < c.size()) c[off + k] = (uint8_t)(v >> (8 * k));
        };
        put32(0x00, (uint32_t)d.vendor | ((uint32_t)d.device << 16));
        put32(0x04, 0x00100007);
        put32(0x08, d.class_rev);
        for (int i = 0; i < 6; i++) {
            uint32_t v = (uint32_t)d.bar[i].start;
            if (d.bar[i].end && d.bar[i].start < 0x10000) v |= 1;  // I/O BAR
            put32(0x10 + 4 * i, v);
        }
        put32(0x2C, (uint32_t)d.subvendor | ((uint32_t)d.subdevice << 16));
        put32(0x80, d.link);
        // A recognisable pattern in the rest of the image.
        for (size_t i = 0x100; i < c.size(); i++) c[i] = (uint8_t)(i * 7 + 3);
        return c;
    }

    void add(const FakePciDevice& d) const
    {
        std::string dir = root_ + "/" + d.name;
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/vendor", hex4(d.vendor));
        write_file(dir + "/device", hex4(d.device));
        std::string res = d.resource_text;
        if (res.empty()) {
            char line[128];
            for (int i = 0; i < 13; i++) {
                const FakeBar b = i < 6 ? d.bar[i] : FakeBar();
                uint64_t flags = b.end ? (b.start < 0x10000 ? 0x40101 : b.flags) : 0;
                snprintf(line, sizeof(line), "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)b.start,
                         (unsigned long long)b.end, (unsigned long long)flags);
                res += line;
            }
        }
        write_file(dir + "/resource", res);
        std::vector<uint8_t> c = config_image(d);
        write_file(dir + "/config", std::string(c.begin(), c.end()));
    }

    // The device directories in the order the directory lists them.
    std::vector<std::string> dir_order() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(root_.c_str());
        if (!dir) return names;
        // readdir64: a large inode number does not end the walk on i386.
        while (dirent64* de = readdir64(dir))
            if (de->d_name[0] != '.') names.push_back(de->d_name);
        closedir(dir);
        return names;
    }

    std::string read_mem(uint64_t off, size_t n) const
    {
        std::string out(n, '\0');
        int fd = open(mem_.c_str(), O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, &out[0], n, (off_t)off) != (ssize_t)n) out.clear();
            close(fd);
        }
        return out;
    }

    void write_mem(uint64_t off, const std::string& data) const
    {
        int fd = open(mem_.c_str(), O_RDWR);
        if (fd >= 0) {
            if (pwrite(fd, data.data(), data.size(), (off_t)off) != (ssize_t)data.size()) perror("pwrite");
            close(fd);
        }
    }

private:
    std::string root_;
    std::string mem_;
};

// A device name for bus b, device d, function f in domain 0.
inline std::string pci_name(unsigned bus, unsigned dev = 0, unsigned func = 0)
{
    char b[32];
    snprintf(b, sizeof(b), "0000:%02x:%02x.%x", bus, dev, func);
    return b;
}

// A minimal valid chip list page: one chip answering 0xEF 0x40 0x18 to the
// read-ID command 0x9F.
inline std::string minimal_spilist()
{
    std::string p(2944, '\0');
    p[0] = 'L'; p[1] = 'Q'; p[2] = 'T'; p[3] = 'Z';
    p[4] = (char)0xFF;                  // page code
    p[6] = (char)0x74; p[7] = (char)0x0B;  // data length 0x0B74
    p[10] = 1;                          // version 1.1
    p[11] = 1;
    // rd_id_cmd[0] at 12 + 52 = 64
    p[64] = (char)0x9F;
    // first chip entry at 64 + 64 = 128
    size_t e = 128;
    p[e + 0] = 3;
    p[e + 1] = (char)0xEF; p[e + 2] = 0x40; p[e + 3] = 0x18;
    auto put32 = [&](size_t off, uint32_t v) {
        for (int k = 0; k < 4; k++) p[off + k] = (char)(v >> (8 * k));
    };
    put32(e + 16, 0x1000000);           // size
    put32(e + 20, 0x1000);              // sector
    put32(e + 24, 0x10000);             // block
    const uint8_t cmds[10] = {0x06, 0x04, 0x05, 0x01, 0x03, 0x02, 0x20, 0xC7, 0x9F, 0xD8};
    for (int i = 0; i < 10; i++) p[e + 28 + i] = (char)cmds[i];
    unsigned sum = 0;
    for (unsigned char ch : p) sum += ch;
    p[5] = (char)((256 - (sum & 0xFF)) & 0xFF);
    return p;
}

}  // namespace tavit_test
