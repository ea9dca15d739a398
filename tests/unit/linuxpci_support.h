// Shared helpers of the linuxpci unit tests: output capture and a fake tree
// wired into the environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "linuxpci_fake_sysfs.h"
#include "platform/linux/linux_platform.h"
#include "tavit.h"

namespace linuxpci_test {

template <class F>
std::string capture_stdout(F f)
{
    testing::internal::CaptureStdout();
    f();
    zv_flush();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A fake sysfs tree and memory file named by the environment, and a zeroed tool context.
class FakeTreeTest : public ::testing::Test {
protected:
    tavit_test::TempDir tmp;
    tavit_test::FakeSysfs fs{tmp, 0x4000000};
    pci_dev_header_t* head = nullptr;

    void SetUp() override
    {
        setenv("TAVIT_SYSFS_ROOT", fs.root().c_str(), 1);
        setenv("TAVIT_MEM_DEVICE", fs.mem().c_str(), 1);
        tavit_access_hints_reset();
        head = static_cast<pci_dev_header_t*>(calloc(1, ZV_CONTEXT_SIZE));
    }
    void TearDown() override
    {
        if (head->num) unmap_pci_bar(head);
        free(head);
        unsetenv("TAVIT_SYSFS_ROOT");
        unsetenv("TAVIT_MEM_DEVICE");
    }

    // A device with one 16 KiB memory BAR at `base` in BAR slot `slot`.
    static tavit_test::FakePciDevice device(const std::string& name, uint16_t vendor, uint16_t dev_id,
                                             uint64_t base, int slot = 5)
    {
        tavit_test::FakePciDevice d;
        d.name = name;
        d.vendor = vendor;
        d.device = dev_id;
        d.bar[slot].start = base;
        d.bar[slot].end = base + 0x3FFF;
        return d;
    }

    void set_bit(unsigned bit) { head->cmd.settings_low |= 1u << bit; }
};

}  // namespace linuxpci_test
