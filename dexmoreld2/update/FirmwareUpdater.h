// The firmware package of one update: held in memory while it arrives, checked, then
// written, read back, unpacked and installed under "/tmp/firmware/" of the camera root;
// an FPGA script in it runs on a pseudo-terminal while its output becomes progress texts.
//
// Nothing of a package touches the file system before it passed the package check
// (PackageCheck.h): writeFile() refuses an unchecked package. The firmware folder is made
// fresh (mode 0700) for each update and its files are created exclusively, never through
// a link, so the bytes checked are the bytes unpacked. Scripts run with a time limit and
// every command's exit status counts: a failure leaves its text in fault().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class FirmwareUpdater {
public:
    static constexpr const char* kFolder = "/tmp/firmware/";
    static constexpr const char* kPackageFile = "/tmp/firmware/firmware.zip";
    static constexpr const char* kUpdateScript = "/tmp/firmware/update.sh";
    static constexpr const char* kFpgaScript = "/tmp/firmware/fpga_update.sh";
    static constexpr const char* kBootImage = "/root/BOOT.BIN";
    static constexpr const char* kBootFlash = "/dev/mtdblock0";
    static constexpr const char* kBootEnvironmentFlash = "/dev/mtdblock1";
    static constexpr size_t kBootImageSize = 0x500000;
    static constexpr size_t kBootEnvironmentSize = 0x20000;
    // The largest package taken, signature included: the boot flash, kernel and daemons
    // with room to spare; larger ones are refused when announced.
    static constexpr uint32_t kMaxPackageSize = 64u * 1024 * 1024;
    static constexpr uint32_t kMaxPieceSize = 1024;
    static constexpr int kFpgaLineSize = 256;
    static constexpr int kDefaultScriptTimeLimitMs = 5 * 60 * 1000;
    static constexpr int kDefaultFpgaTimeLimitMs = 15 * 60 * 1000;
    // chmod, rm, mount: a file system that takes longer has hung.
    static constexpr int kCommandTimeLimitMs = 60 * 1000;

    FirmwareUpdater();
    ~FirmwareUpdater();
    FirmwareUpdater(const FirmwareUpdater&) = delete;
    FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

    // Drops any previous package; 1 when a buffer of `size` bytes is ready, 0 for size 0
    // or a size above kMaxPackageSize.
    int allocate(uint32_t size);
    // 1 when the piece was stored behind the bytes received so far; 0 (nothing stored)
    // when there is no buffer, the piece is longer than kMaxPieceSize or runs past the
    // package size.
    int append(const uint8_t* data, uint32_t length);
    void clear();
    // The whole package at once, package-size bytes of `data`; false without a buffer.
    bool copyPackage(const uint8_t* data);

    uint32_t packageSize() const { return m_packageSize; }
    uint32_t bytesReceived() const { return m_received; }

    // 1 when the package is complete and passes the package check with the trusted key;
    // only then can it be written.
    int checkPackage();
    // A fresh firmware folder and writeFile(); 1, or 0 ("writeFile() failed").
    int saveArchive();
    // Writes the checked archive to the package file, synchronously, and reads it back;
    // 1 when every byte came back, else 0.
    int writeFile();
    // The same once more over a package file already written; only for a complete
    // package.
    int rewriteFile();
    // unzip, then the package file removed; 1 when both succeeded.
    int extract();
    // Whether "/tmp/firmware/<name>" opens for reading (a plain name, not a path).
    bool exists(const char* name) const;
    bool hasKernelOrDaemon() const;
    bool hasBootImage() const;
    // The package's update.sh (with the time limit), or else every file copied to /root;
    // 1 when that succeeded.
    int install();
    // The kernel image and tirvand copied to /root; false at the first copy that fails.
    bool installKernelAndDaemon();
    // The boot flash's first kBootImageSize bytes into "<folder>/boot.dat", the boot
    // environment's first kBootEnvironmentSize into "<folder>/bootenv.txt" (camera paths).
    bool dumpBootFlash(const char* folder);
    // /root/BOOT.BIN, padded with 0xFF to kBootImageSize, onto the boot flash, read back.
    bool writeBootImage();
    // Removes the firmware folder; 1, or 0 ("rm fail").
    int removeTemporary();

    // 1 when the FPGA thread started, 0 when one runs already, -1 when it cannot be
    // started (fault() says so; the next update may start).
    int startFpgaUpdate();
    // The progress (0 idle, else 1 + lines seen) and the latest status text; returns the
    // progress.
    int fpgaStatus(int& progress, std::string& text);
    // Waits for the FPGA thread; 0 when the script ran and ended with status 0.
    int finishFpgaUpdate();

    // The whole update in one call: check, write, unpack, install, boot image when the
    // package has one, clean up. 0, or -1 with fault().
    int update();

    // What the last failed step reported.
    std::string fault() const;

    // For tests: how long update.sh and the FPGA script may run.
    void setTimeLimits(int scriptMs, int fpgaMs);

private:
    void runFpgaUpdate();
    void _parseFpgaLine(const std::string& line, int& total);
    int _makeFolder();
    int _readBack(const std::string& path);
    void _fail(const std::string& text);

    // Written by the message handling only; atomic so that status reads from elsewhere
    // are well defined.
    std::atomic<uint32_t> m_packageSize{0};
    std::atomic<uint32_t> m_received{0};
    std::unique_ptr<uint8_t[]> m_buffer;
    // The archive's length once the package passed its check; 0 before.
    size_t m_archiveSize = 0;

    mutable std::mutex m_mutex;
    int m_fpgaProgress = 0;
    std::string m_status;
    int m_fpgaResult = -1;
    std::string m_fault;
    std::thread m_fpgaThread;
    std::atomic<bool> m_abort{false};
    std::atomic<int> m_scriptTimeLimitMs{kDefaultScriptTimeLimitMs};
    std::atomic<int> m_fpgaTimeLimitMs{kDefaultFpgaTimeLimitMs};
};
