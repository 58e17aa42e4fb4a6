/*
 * Drives a firmware updater through its whole life against a sandbox that stands in for the
 * camera's file system, flash devices and command runner. A package arrives in pieces, is checked,
 * saved as an archive, unpacked, installed and cleaned up, and each stage depends on the one
 * before it having succeeded. Most tests are tables of cases that share one sandbox, so a case has
 * to remove the temporary folder before the next can create its own. Boot flash writes and the
 * background FPGA script are tested apart from the package stages, with files placed directly
 * where the updater looks for them.
 */
#include "update/FirmwareUpdater.h"

#include "support/CapturedOutput.h"
#include "support/WithoutThreads.h"
#include "update/UpdateFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace package_test;
using namespace std::chrono_literals;

// The pointer refers to the string's own storage, so the string has to outlive the call that reads
// it, and nothing here carries the length along.
const uint8_t* bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Uses lstat so that a symbolic link is reported as a link, not as the folder it points to. The
// result keeps the file type bits next to the permissions, so one comparison checks both; 0 means
// the path could not be examined, since an existing file has a type bit set.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(FirmwareBuffer, PiecesAreStoredOnlyWhereTheyFit)
{
    struct Step {
        int allocate;      // >= 0: allocate this size first
        uint32_t length;   // then append a piece of this length
        int result;
        uint32_t received; // bytes received after it
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Holds 1024 characters, the longest piece the cases expect to be accepted. The step that
    // claims 0xFFFFFFFF bytes therefore has to be refused before anything is copied, or the read
    // would run far past this string.
    const std::string piece(1024, 'p');
    // A refused piece must leave the count as it was. With 1500 bytes allocated and 1024 received,
    // 477 more would make 1501 and is refused, while 476 makes exactly 1500 and fits. Likewise
    // 1024 + 1024 + 952 fills 3000, after which even one byte is too many.
    const Case cases[] = {
        {"no buffer yet", {{-1, 10, 0, 0}}},
        {"size 0", {{0, 10, 0, 0}}},
        {"above the package bound", {{static_cast<int>(FirmwareUpdater::kMaxPackageSize) + 1, 10, 0, 0}}},
        {"the Part's three pieces", {{3000, 1024, 1, 1024}, {-1, 1024, 1, 2048}, {-1, 952, 1, 3000}, {-1, 1, 0, 3000}}},
        {"longer than a message holds", {{3000, 1025, 0, 0}}},
        {"length -1 is no 4 GiB copy", {{3000, 0xFFFFFFFFu, 0, 0}}},
        {"runs past the end", {{1500, 1024, 1, 1024}, {-1, 477, 0, 1024}, {-1, 476, 1, 1500}}},
        {"a new size drops the old package", {{1500, 1024, 1, 1024}, {2000, 10, 1, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareUpdater updater;
        for (const Step& step : c.steps) {
            // The sign is tested before the cast, because -1 as an unsigned size would become
            // 4294967295 instead of meaning that the current buffer is kept.
            if (step.allocate >= 0)
                updater.allocate(static_cast<uint32_t>(step.allocate));
            EXPECT_EQ(updater.append(bytes(piece), step.length), step.result);
            EXPECT_EQ(updater.bytesReceived(), step.received);
        }
    }
}

using FirmwareUpdaterTest = UpdateSandbox;

TEST_F(FirmwareUpdaterTest, NothingIsWrittenBeforeThePackagePassedItsCheck)
{
    const std::string good = signedPackage({{"a.txt", "a"}});
    std::string badSignature = good;
    // Flipping one bit keeps the length equal to the announced size, so this case cannot be
    // rejected merely for being incomplete.
    badSignature[3] ^= 0x20;
    struct Case {
        const char* what;
        std::string package;
        // 0 stands for the package's own size; a larger number announces bytes that never arrive.
        uint32_t announced;
    };
    const Case cases[] = {
        {"bad signature", badSignature, static_cast<uint32_t>(good.size())},
        {"incomplete", good, static_cast<uint32_t>(good.size()) + 10},
        {"no signature at all", zipArchive({{"a.txt", "a"}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareUpdater updater;
        updater.allocate(c.announced != 0 ? c.announced : static_cast<uint32_t>(c.package.size()));
        // Sends slices of at most 1024 bytes, the last one holding the remainder: 2500 bytes would
        // go out as 1024, 1024 and 452.
        for (size_t at = 0; at < c.package.size(); at += 1024)
            updater.append(bytes(c.package) + at, static_cast<uint32_t>(std::min<size_t>(1024, c.package.size() - at)));
        // Both ways of writing must refuse while no check has been made. The second saveArchive
        // below covers the other state, in which a check was made and failed.
        EXPECT_EQ(updater.writeFile(), 0);
        EXPECT_EQ(updater.saveArchive(), 0);
        EXPECT_EQ(updater.checkPackage(), 0);
        EXPECT_FALSE(updater.fault().empty());
        EXPECT_EQ(updater.saveArchive(), 0);
        EXPECT_EQ(updater.update(), -1);
        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
        EXPECT_FALSE(pathExists(m_root.file("/root/a.txt")));
    }
    // The recorded commands accumulate over the cases, so one look after the loop covers them
    // together.
    EXPECT_FALSE(touchedPackage(m_commands.lines()));
}

TEST_F(FirmwareUpdaterTest, ArchiveIsWrittenFreshAndPrivateAndOnlyTheSignedBytes)
{
    const std::string archive = zipArchive({{"a.txt", "a"}});
    // The signed package and the bare archive are kept apart because the file on disk has to equal
    // the archive alone, without what signing added.
    const std::string package = m_signer.sign(archive);
    // Left behind by someone else: an old folder, and a link that would lead the writes
    // into /root.
    for (const char* before : {"folder", "link"}) {
        SCOPED_TRACE(before);
        if (std::string(before) == "folder") {
            ASSERT_EQ(::mkdir(m_root.file("/tmp/firmware").c_str(), 0777), 0);
            m_root.write("/tmp/firmware/firmware.zip", "planted");
        } else {
            m_root.write("/root/keep", "kept");
            ASSERT_EQ(::symlink(m_root.file("/root").c_str(), m_root.file("/tmp/firmware").c_str()), 0);
        }
        FirmwareUpdater updater;
        load(updater, package);
        ASSERT_EQ(updater.checkPackage(), 1);
        ASSERT_EQ(updater.saveArchive(), 1) << updater.fault();
        // A link still in place would show up here as S_IFLNK and fail, and the old folder's wider
        // permissions must not survive either.
        EXPECT_EQ(modeOf(m_root.file("/tmp/firmware")), static_cast<mode_t>(S_IFDIR | 0700));
        EXPECT_EQ(modeOf(m_root.file("/tmp/firmware/firmware.zip")), static_cast<mode_t>(S_IFREG | 0600));
        EXPECT_EQ(m_root.read("/tmp/firmware/firmware.zip"), archive);
        // Shows that clearing the link away did not follow it and delete what lies in /root. In
        // the folder pass the file does not exist and reads as empty.
        EXPECT_EQ(m_root.read("/root/keep"), std::string(before) == "link" ? "kept" : "");
        // Written once more over the file that is there now, and read back again.
        EXPECT_EQ(updater.rewriteFile(), 1);
        EXPECT_EQ(m_root.read("/tmp/firmware/firmware.zip"), archive);
        // Also needed by the next pass, whose symlink call fails if the path still exists.
        EXPECT_EQ(updater.removeTemporary(), 1);
        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
    }
}

TEST_F(FirmwareUpdaterTest, InstallRunsTheScriptOrCopiesAndReportsFailures)
{
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int result;
        const char* fault;
        const char* landed;  // a camera file that must exist after it
        const char* content; // and its content
    };
    // The status in the fault tells the failures apart: 3 is the script's own exit code, -1 a
    // script stopped by the time limit, and 127 a file that could not be run.
    const Case cases[] = {
        {"no script: everything to /root",
         {{"etc/", "", S_IFDIR | 0755}, {"etc/app.conf", "conf"}, {"tool", "bin"}}, 1, "", "/root/etc/app.conf", "conf"},
        {"update.sh runs in the camera root",
         {{"update.sh", "#!/bin/sh\necho \"ran from $(basename \"$0\")\" > \"$CAMERA_ROOT/root/ran\"\n"}}, 1, "", "/root/ran",
         "ran from update.sh\n"},
        {"update.sh fails", {{"update.sh", "#!/bin/sh\nexit 3\n"}}, 0, "update.sh failed (status 3)", nullptr, nullptr},
        {"update.sh takes too long", {{"update.sh", "#!/bin/sh\nsleep 30\n"}}, 0, "update.sh failed (status -1)",
         nullptr, nullptr},
        {"update.sh is no program", {{"update.sh", "not a script"}}, 0, "update.sh failed (status 127)", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareUpdater updater;
        // The limits are in milliseconds, so the script that sleeps 30 seconds is cut off after
        // half a second; the 10 second bound below leaves room for a slow machine yet still
        // catches waiting for the script to end.
        updater.setTimeLimits(500, 500);
        load(updater, signedPackage(c.entries));
        ASSERT_EQ(updater.checkPackage(), 1);
        ASSERT_EQ(updater.saveArchive(), 1);
        ASSERT_EQ(updater.extract(), 1) << updater.fault();
        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware/firmware.zip")));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(updater.install(), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(updater.fault(), c.fault);
        if (c.landed != nullptr) {
            EXPECT_EQ(m_root.read(c.landed), c.content);
        }
        EXPECT_EQ(updater.removeTemporary(), 1);
    }
    const std::vector<std::string> lines = m_commands.lines();
    // One case has no script and is copied; the other four start update.sh, the failing ones
    // included. A package with a script must not be copied as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "/bin/cp -R /tmp/firmware/* /root/"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "/tmp/firmware/update.sh"), 4);
}

TEST_F(FirmwareUpdaterTest, PresenceTestsAndKernelInstallation)
{
    struct Case {
        std::vector<const char*> files;
        bool kernelOrDaemon;
        bool bootImage;
        bool installed;
        const char* fault;
    };
    // Either file is enough for hasKernelOrDaemon, but installation needs both. With neither
    // present the fault names image.ub, so that file is dealt with first.
    const Case cases[] = {
        {{}, false, false, false, "image.ub copy fail"},
        {{"image.ub"}, true, false, false, "tirvand copy fail"},
        {{"tirvand"}, true, false, false, "image.ub copy fail"},
        {{"image.ub", "tirvand", "BOOT.BIN"}, true, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.size());
        ASSERT_EQ(::mkdir(m_root.file("/tmp/firmware").c_str(), 0700), 0);
        // Each file contains its own name, so the reads after installation reveal a mix-up of the
        // two.
        for (const char* name : c.files)
            m_root.write(std::string("/tmp/firmware/") + name, name);
        FirmwareUpdater updater;
        EXPECT_EQ(updater.hasKernelOrDaemon(), c.kernelOrDaemon);
        EXPECT_EQ(updater.hasBootImage(), c.bootImage);
        // In the rows with image.ub this path resolves to a file that does exist, so false proves
        // that a name leading out of the folder is refused and not just looked up.
        EXPECT_FALSE(updater.exists("../firmware/image.ub"));
        EXPECT_EQ(updater.installKernelAndDaemon(), c.installed);
        if (c.installed) {
            EXPECT_EQ(m_root.read("/root/image.ub"), "image.ub");
            EXPECT_EQ(m_root.read("/root/tirvand"), "tirvand");
            // Installed files must no longer be in the temporary folder.
            EXPECT_FALSE(updater.exists("image.ub"));
            EXPECT_FALSE(updater.exists("tirvand"));
        }
        EXPECT_EQ(updater.fault(), c.fault);
        EXPECT_EQ(updater.removeTemporary(), 1);
    }
}

TEST_F(FirmwareUpdaterTest, BootFlashIsDumpedAndWrittenPaddedAndReadBack)
{
    const size_t flashSize = FirmwareUpdater::kBootImageSize;
    std::string flash(flashSize, '\0');
    // The cast keeps the low eight bits, so byte 37 holds 259 - 256 = 3. Because 7 is odd, the
    // pattern runs through 256 different values before repeating, which exposes shifted or missing
    // bytes in the dump.
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<char>(i * 7);
    m_root.write("/dev/mtdblock0", flash);
    m_root.write("/dev/mtdblock1", std::string(FirmwareUpdater::kBootEnvironmentSize, 'e'));
    FirmwareUpdater updater;
    ASSERT_TRUE(updater.dumpBootFlash("/root"));
    EXPECT_EQ(m_root.read("/root/boot.dat"), flash);
    EXPECT_EQ(m_root.read("/root/bootenv.txt"), std::string(FirmwareUpdater::kBootEnvironmentSize, 'e'));

    struct Case {
        const char* what;
        const char* image; // nullptr: no /root/BOOT.BIN
        size_t size;
        bool written;
    };
    const Case cases[] = {
        {"missing", nullptr, 0, false},
        {"larger than the flash", "big", flashSize + 1, false},
        {"small", "boot", 1000, true},
        {"exactly the flash", "full", flashSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Flash contents carry over from case to case, so a refused image is compared with what
        // was there just before it.
        const std::string before = m_root.read("/dev/mtdblock0");
        ::unlink(m_root.file("/root/BOOT.BIN").c_str());
        std::string image;
        if (c.image != nullptr) {
            image.assign(c.size, c.image[0]);
            m_root.write("/root/BOOT.BIN", image);
        }
        EXPECT_EQ(updater.writeBootImage(), c.written);
        const std::string after = m_root.read("/dev/mtdblock0");
        if (!c.written) {
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(after.size(), flashSize);
        EXPECT_EQ(after.substr(0, c.size), image);
        // For the 1000-byte image everything behind it must be 0xFF, with no remains of the former
        // contents. For the image that fills the flash both sides are empty strings, as substr
        // accepts a position equal to the size.
        EXPECT_EQ(after.substr(c.size), std::string(flashSize - c.size, '\xFF'));
    }
}

TEST_F(FirmwareUpdaterTest, OneCallUpdateInstallsAndWritesTheBootImage)
{
    const std::string boot(4096, 'B');
    FirmwareUpdater updater;
    load(updater, signedPackage({{"BOOT.BIN", boot}, {"app.conf", "conf"}}));
    ASSERT_EQ(updater.update(), 0) << updater.fault();
    EXPECT_EQ(m_root.read("/root/app.conf"), "conf");
    EXPECT_EQ(m_root.read("/dev/mtdblock0").substr(0, boot.size()), boot);
    EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));

    // Reuses the updater after a success, so state left from the first package must not affect the
    // second. The temporary folder has to disappear after a failed update too.
    load(updater, signedPackage({{"update.sh", "#!/bin/sh\nexit 1\n"}}));
    EXPECT_EQ(updater.update(), -1);
    EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
}

TEST_F(FirmwareUpdaterTest, FpgaScriptRunsOnATerminalAndItsLinesBecomeStatusTexts)
{
    ::setenv("FPGA_FIXTURE_PAUSE", "0.3", 1);
    struct Case {
        const char* what;
        const char* exitStatus;
        int fpgaLimitMs;
        int result;
        const char* fault;
    };
    const Case cases[] = {
        {"ends well", "0", 10000, 0, ""},
        {"fails", "2", 10000, -1, "fpga_update.sh failed (status 2)"},
        {"takes too long", "0", 400, -1, "fpga_update.sh ran out of time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("FPGA_FIXTURE_STATUS", c.exitStatus, 1);
        ASSERT_EQ(::mkdir(m_root.file("/tmp/firmware").c_str(), 0700), 0);
        m_root.write("/tmp/firmware/fpga_update.sh", fixture("fpga_update.sh"));
        FirmwareUpdater updater;
        updater.setTimeLimits(10000, c.fpgaLimitMs);
        ASSERT_EQ(updater.startFpgaUpdate(), 1);
        // A second start is refused with 0 while the first run goes on undisturbed, as the result
        // checked below still belongs to that run.
        EXPECT_EQ(updater.startFpgaUpdate(), 0) << "one FPGA update at a time";
        std::vector<std::string> texts;
        int progress = 0;
        int highest = 0;
        std::string text;
        // A positive status means the script is still running. Texts are collected only while it
        // is, and equal neighbours are merged, so the list shows changes and not the number of
        // polls.
        while (updater.fpgaStatus(progress, text) > 0) {
            highest = std::max(highest, progress);
            if (texts.empty() || texts.back() != text)
                texts.push_back(text);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(updater.finishFpgaUpdate(), c.result);
        EXPECT_EQ(updater.fault(), c.fault);
        // The run cut off at 400 ms is left out, because how many lines it got through depends on
        // timing.
        if (c.fpgaLimitMs > 1000) {
            // Started at 1, one more for each of the five lines.
            EXPECT_EQ(highest, 6);
            // The text is empty until the tool's erase line, which follows its first line at
            // once: a poll that comes late (a loaded machine) never sees the empty text.
            if (!texts.empty() && texts.front().empty())
                texts.erase(texts.begin());
            EXPECT_EQ(texts, (std::vector<std::string>{"    erasing ...", "    write block 60 / 100",
                                                       "    write block 100 / 100"}));
        }
        EXPECT_EQ(updater.removeTemporary(), 1);
    }
    ::unsetenv("FPGA_FIXTURE_PAUSE");
    ::unsetenv("FPGA_FIXTURE_STATUS");
}

// Out of threads, an FPGA update fails the way one whose script cannot be started does,
// and leaves nothing that would keep the next one out: with threads to be had again, the
// same update runs.
TEST_F(FirmwareUpdaterTest, FpgaUpdateWithoutAThreadFailsAndTheNextOneRuns)
{
    ::setenv("FPGA_FIXTURE_PAUSE", "0", 1);
    ::setenv("FPGA_FIXTURE_STATUS", "0", 1);
    // The child's unprivileged user must reach the package and make its script executable.
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_root.file("/tmp/firmware").c_str(), 0700), 0);
    m_root.write("/tmp/firmware/fpga_update.sh", fixture("fpga_update.sh"));
    // The folder's mode 0700 admits its owner alone, so handing over just the script would not let
    // the child's user reach it.
    for (const char* path : {"/tmp/firmware", "/tmp/firmware/fpga_update.sh"})
        ASSERT_EQ(::chown(m_root.file(path).c_str(), kThreadLimitUser, kThreadLimitUser), 0) << path;
    FirmwareUpdater updater;
    WithoutThreadsRun run;
    const std::string output = captured([&] {
        // Reports by return code, one number per failed step, because a gtest expectation that
        // fails in a child process is not recorded in the parent.
        run = runWithoutThreads([&updater](ThreadLimit& threads) {
            int progress = -1;
            std::string text;
            // Progress starts at -1 so that the 0 must have been written by fpgaStatus. A start
            // without a thread yields -1, unlike the 0 for an update already running.
            if (updater.startFpgaUpdate() != -1 || updater.fpgaStatus(progress, text) != 0 || progress != 0)
                return 1;
            if (updater.finishFpgaUpdate() != -1 ||
                updater.fault() != "fpga_update.sh cannot be started (no thread for it)")
                return 2;
            if (!threads.lift())
                return 3;
            if (updater.startFpgaUpdate() != 1)
                return 4;
            while (updater.fpgaStatus(progress, text) > 0)
                std::this_thread::sleep_for(5ms);
            // The text comes from the last status call, the one that ended the loop, so the final
            // line must still be available once the script is done.
            return updater.finishFpgaUpdate() == 0 && text == "    write block 100 / 100" ? 0 : 5;
        });
    });
    ::unsetenv("FPGA_FIXTURE_PAUSE");
    ::unsetenv("FPGA_FIXTURE_STATUS");
    // Comes after the environment is restored, since skipping leaves the test at once.
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe() << "\n" << output;
    EXPECT_EQ(run.result(), 0) << run.describe() << "\n" << output;
    // Exactly one such line is expected: the failed start logs it, and the start after the limit
    // is lifted must not.
    EXPECT_EQ(linesWith(output, "fpga update | no thread ("), 1) << output;
}

} // namespace
