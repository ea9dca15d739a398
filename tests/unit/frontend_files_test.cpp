// The Linux console-side file layer: modes, positions, formatted writing and
// 64-bit sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "run_tool.h"

namespace {

using tavit_test::TempDir;

TEST(FrontendFiles, WriteReadSeekTell)
{
    TempDir dir;
    const std::string path = dir.file("a.txt");
    EXPECT_EQ(zv_fopen(dir.file("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(zv_fopen(dir.path().c_str(), "rb"), nullptr);   // a directory is no file
    EXPECT_EQ(zv_fopen(dir.path().c_str(), "wb"), nullptr);

    zv_file_t* f = zv_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zv_fprintf(f, "set N=%d\n", 2), 8);
    EXPECT_EQ(zv_fwrite("xyz", 1, 3, f), 3u);
    EXPECT_EQ(zv_fflush(f), 0);
    EXPECT_EQ(zv_fclose(f), 0);
    EXPECT_EQ(tavit_test::read_file(path), "set N=2\nxyz");

    f = zv_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zv_fseek(f, 0, ZV_SEEK_END), 0);
    EXPECT_EQ(zv_ftell(f), 11);
    EXPECT_EQ(zv_fseek(f, -3, ZV_SEEK_CUR), 0);
    char buf[8] = {};
    EXPECT_EQ(zv_fread(buf, 1, sizeof buf, f), 3u);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(zv_fseek(f, 4, ZV_SEEK_SET), 0);
    EXPECT_EQ(zv_ftell(f), 4);
    EXPECT_EQ(zv_fclose(f), 0);

    f = zv_fopen(path.c_str(), "wb");   // "wb" empties the file
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zv_fclose(f), 0);
    EXPECT_EQ(tavit_test::read_file(path), "");
}

// "wbx" and "wx" create a new file only; zv_fcommit pushes what was written;
// zv_remove deletes a file and nothing else.
TEST(FrontendFiles, ExclusiveCreateCommitRemove)
{
    TempDir dir;
    const std::string path = dir.file("R.BIN");
    tavit_test::write_file(path, "kept");
    EXPECT_EQ(zv_fopen(path.c_str(), "wbx"), nullptr);
    EXPECT_EQ(zv_fopen(path.c_str(), "wx"), nullptr);
    EXPECT_EQ(zv_fopen(dir.path().c_str(), "wbx"), nullptr);
    EXPECT_EQ(tavit_test::read_file(path), "kept");

    EXPECT_EQ(zv_remove(path.c_str()), 0);
    EXPECT_NE(zv_remove(path.c_str()), 0);            // no longer there
    EXPECT_NE(zv_remove(dir.path().c_str()), 0);      // a folder is no file

    zv_file_t* f = zv_fopen(path.c_str(), "wbx");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zv_fwrite("new", 1, 3, f), 3u);
    EXPECT_EQ(zv_fcommit(f), 0);
    EXPECT_EQ(tavit_test::read_file(path), "new");   // on the disk before the close
    EXPECT_EQ(zv_fclose(f), 0);
    EXPECT_EQ(zv_fcommit(nullptr), -1);
}

TEST(FrontendFiles, SizeBeyondFourGiB)
{
    TempDir dir;
    const std::string path = dir.file("big");
    tavit_test::write_file(path, "");
    if (truncate64(path.c_str(), 0x100000005LL) != 0)
        GTEST_SKIP() << "no sparse file possible here";
    zv_file_t* f = zv_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zv_fseek(f, 0, ZV_SEEK_END), 0);
    EXPECT_EQ(zv_ftell(f), 0x100000005LL);
    EXPECT_EQ(zv_fclose(f), 0);
}

TEST(FrontendFiles, Heap)
{
    void* p = zv_malloc(4096);
    ASSERT_NE(p, nullptr);
    zv_free(p);
    zv_free(nullptr);
}

}  // namespace
