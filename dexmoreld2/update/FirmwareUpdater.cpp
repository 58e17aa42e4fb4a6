// Package buffer, firmware folder, unpacking, installation and the FPGA script's thread.
#include "update/FirmwareUpdater.h"

#include "log/Log.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "platform/ThreadName.h"
#include "update/PackageCheck.h"
#include "util/StartThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The folder itself: without the trailing slash rm removes a link put in its place
// rather than what the link points at.
constexpr const char* kFolderItself = "/tmp/firmware";
// Longest single wait for script output: while the script is silent, runFpgaUpdate() still looks
// at m_abort and its deadline about five times a second.
constexpr int kFpgaReadSliceMs = 200;

// Up to `size` bytes; fewer only at the end of the file. -1 on an error.
ssize_t readAll(int fd, uint8_t* data, size_t size)
{
    // One read() may return less than asked for before the end, so reading goes on until `size`
    // bytes are in. Callers can therefore take a short result as the end of the file, as
    // _readBack() does.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // The end of the file is no error: what was gathered so far is returned, 0 for an empty
        // file.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// compare() cuts its count to the line's length, so a line shorter than the prefix simply compares
// unequal.
bool startsWith(const std::string& line, const char* prefix)
{
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The size of a device or file, as its end reports it; -1 when unknown.
off_t deviceSize(int fd)
{
    // The offset goes back to 0 after the measurement, because dumpDevice() reads from the same
    // descriptor next.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    return size;
}

// `size` bytes from the start of camera file `from` into camera file `to`.
bool dumpDevice(const char* from, const std::string& to, size_t size)
{
    platform::UniqueFd in(::open(platform::rootPath(from).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        dlog::print("%s: cannot be opened (%s)", from, std::strerror(errno));
        return false;
    }
    dlog::print("size = %d\n", static_cast<int>(deviceSize(in.get())));
    std::vector<uint8_t> bytes(size);
    const ssize_t got = readAll(in.get(), bytes.data(), bytes.size());
    platform::UniqueFd out(::open(platform::rootPath(to).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // `got` is tested first, so a -1 is never cast to a size. A source shorter than `size` gives
    // an equally short dump and still counts as success; the fsync() makes a late write error show
    // up here.
    if (got < 0 || !out || !platform::writeAll(out.get(), bytes.data(), static_cast<size_t>(got)) ||
        ::fsync(out.get()) != 0) {
        dlog::print("%s: not dumped into %s", from, to.c_str());
        return false;
    }
    return true;
}

} // namespace

FirmwareUpdater::FirmwareUpdater() = default;

// The flag must be set before the join: the FPGA thread sees it within one poll slice, kills the
// script and ends. Without the join, destroying a joinable std::thread would terminate the
// process.
FirmwareUpdater::~FirmwareUpdater()
{
    m_abort = true;
    if (m_fpgaThread.joinable())
        m_fpgaThread.join();
}

// A script already running keeps its deadline, which runFpgaUpdate() computes once after starting
// it.
void FirmwareUpdater::setTimeLimits(int scriptMs, int fpgaMs)
{
    m_scriptTimeLimitMs = scriptMs;
    m_fpgaTimeLimitMs = fpgaMs;
}

// Takes m_mutex, which is not recursive, so code that already holds the lock must assign m_fault
// itself, as startFpgaUpdate() and the `finish` step of runFpgaUpdate() do.
void FirmwareUpdater::_fail(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = text;
}

// Returns a copy made under the lock, since the FPGA thread may replace the text at any moment.
std::string FirmwareUpdater::fault() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fault;
}

// The old package is dropped before the size is looked at, so a refused size leaves no buffer and
// append() then refuses every piece. Returns 1 on success; a size of 0 is refused without a fault
// text.
int FirmwareUpdater::allocate(uint32_t size)
{
    clear();
    if (size == 0)
        return 0;
    if (size > kMaxPackageSize) {
        _fail("package of " + std::to_string(size) + " bytes is larger than " +
              std::to_string(kMaxPackageSize));
        return 0;
    }
    m_buffer.reset(new uint8_t[size]());
    m_packageSize = size;
    m_received = 0;
    return 1;
}

// Pieces are placed one after another in the order of the calls. A refused piece changes nothing,
// so the bytes received before it stay valid.
int FirmwareUpdater::append(const uint8_t* data, uint32_t length)
{
    // In 64 bits: a length near 4 GiB must not wrap around the bound.
    if (!m_buffer || length > kMaxPieceSize ||
        static_cast<uint64_t>(m_received) + length > m_packageSize)
        return 0;
    std::memcpy(m_buffer.get() + m_received.load(), data, length);
    m_received += length;
    // New bytes undo an earlier check: saveArchive() and writeFile() refuse until checkPackage()
    // has passed again.
    m_archiveSize = 0;
    return 1;
}

void FirmwareUpdater::clear()
{
    m_buffer.reset();
    m_packageSize = 0;
    m_received = 0;
    m_archiveSize = 0;
}

// Takes the whole package in one go instead of piece by piece. `data` must hold at least the size
// given to allocate(), because no length comes with it to check against.
bool FirmwareUpdater::copyPackage(const uint8_t* data)
{
    if (!m_buffer || m_packageSize == 0 || data == nullptr)
        return false;
    std::memcpy(m_buffer.get(), data, m_packageSize);
    m_received = m_packageSize.load();
    m_archiveSize = 0;
    return true;
}

// Success is remembered as a non-zero m_archiveSize, which the writing methods demand. It is reset
// first, so a failed check also withdraws the result of an earlier one.
int FirmwareUpdater::checkPackage()
{
    m_archiveSize = 0;
    _fail(std::string());
    // After clear() both counts are 0 and therefore equal, so the buffer has to be tested as well.
    if (!m_buffer || m_received != m_packageSize) {
        _fail("incomplete package (" + std::to_string(m_received) + " of " +
              std::to_string(m_packageSize) + " bytes)");
        return 0;
    }
    std::string key;
    std::string fault;
    size_t archiveSize = 0;
    // Without a key the package is not looked at. The size goes into a local first, so
    // m_archiveSize stays 0 when the check fails.
    if (firmware::readTrustedKey(key, fault) != 0 ||
        firmware::checkPackage(m_buffer.get(), m_packageSize, key, archiveSize, fault) != 0) {
        dlog::print("firmware package refused: %s", fault.c_str());
        _fail(fault);
        return 0;
    }
    m_archiveSize = archiveSize;
    return 1;
}

// Leaves an empty folder that this process has just made, with access for its own user only.
// Returns 0 or -1, unlike the 1 and 0 of most methods here.
int FirmwareUpdater::_makeFolder()
{
    const std::string folder = platform::rootPath(kFolderItself);
    struct stat info {};
    // lstat() looks at a link itself, so even a dangling one is noticed and removed. mkdir() would
    // fail on anything still holding the name.
    if (::lstat(folder.c_str(), &info) == 0 && removeTemporary() == 0)
        return -1;
    dlog::print("mkdir -m 0700 %s", kFolder);
    // mkdir() alone does not settle it: the entry is looked at again and must be a real directory
    // owned by this process's user.
    if (::mkdir(folder.c_str(), 0700) != 0 || ::lstat(folder.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        _fail(std::string("the firmware folder cannot be made: ") + std::strerror(errno));
        return -1;
    }
    return 0;
}

int FirmwareUpdater::saveArchive()
{
    // The order matters: nothing on disk is touched before the package is complete and checked,
    // and the new folder must exist before the file is written into it.
    if (m_archiveSize == 0 || m_received != m_packageSize || _makeFolder() != 0 || writeFile() == 0) {
        dlog::print("writeFile() failed");
        return 0;
    }
    return 1;
}

// Writes only the first m_archiveSize bytes of the buffer, the part checkPackage() reported as the
// archive, then compares the file with memory. Returns 1 or 0.
int FirmwareUpdater::writeFile()
{
    if (m_archiveSize == 0) {
        _fail("the package was not checked");
        return 0;
    }
    const std::string path = platform::rootPath(kPackageFile);
    // O_EXCL makes the open fail when the name is taken, even by a link. Callers therefore start
    // from a new folder, or unlink the file first as rewriteFile() does.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0600));
    if (!fd) {
        _fail(std::string("the package file cannot be created: ") + std::strerror(errno));
        return 0;
    }
    if (!platform::writeAll(fd.get(), m_buffer.get(), m_archiveSize) || ::fsync(fd.get()) != 0) {
        _fail(std::string("the package file cannot be written: ") + std::strerror(errno));
        return 0;
    }
    fd.reset();
    return _readBack(path) == 0 ? 1 : 0;
}

// Reads until a short slice marks the end. An archive of 100000 bytes takes slices of 65536 and
// 34464; one of exactly 65536 takes a full slice and then an empty one. In both cases `offset`
// ends equal to m_archiveSize.
int FirmwareUpdater::_readBack(const std::string& path)
{
    // Compared a slice at a time: a second buffer the size of the package would double
    // what an update holds in memory.
    constexpr size_t kSlice = 64 * 1024;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<uint8_t> slice(kSlice);
    size_t offset = 0;
    int differences = 0;
    for (;;) {
        const ssize_t got = fd ? readAll(fd.get(), slice.data(), slice.size()) : -1;
        if (got < 0) {
            _fail("the package file cannot be read back");
            return -1;
        }
        const size_t length = static_cast<size_t>(got);
        // Only bytes that the archive also has are compared. In a file that is too long the
        // surplus is just counted into `offset`, which then fails the length test after the loop.
        const size_t common = offset < m_archiveSize ? std::min(length, m_archiveSize - offset) : 0;
        const uint8_t* written = m_buffer.get() + offset;
        if (common > 0 && std::memcmp(slice.data(), written, common) != 0) {
            for (size_t i = 0; i < common; ++i) {
                if (slice[i] != written[i]) {
                    ++differences;
                    // The first number is the running count of differing bytes, the second the
                    // position in the file; then come the byte expected and the byte read.
                    dlog::print("error offset = %d | %d | %02x %02x\n", differences,
                                static_cast<int>(offset + i), written[i], slice[i]);
                }
            }
        }
        offset += length;
        if (length < slice.size() || offset > m_archiveSize)
            break;
    }
    if (differences > 0 || offset != m_archiveSize) {
        _fail("the package file reads back different");
        return -1;
    }
    return 0;
}

// Writes the checked archive again without remaking the folder. A missing old file is fine, any
// other unlink error ends the attempt.
int FirmwareUpdater::rewriteFile()
{
    if (m_received != m_packageSize || m_archiveSize == 0)
        return 0;
    // Created afresh: a file already there is never written through.
    if (::unlink(platform::rootPath(kPackageFile).c_str()) != 0 && errno != ENOENT)
        return 0;
    return writeFile();
}

int FirmwareUpdater::extract()
{
    const int unzip = platform::runProgramFor({"/usr/bin/unzip", "-o", kPackageFile, "-d", kFolder}, m_scriptTimeLimitMs);
    // Runs whether or not unzip succeeded, so a failed extraction does not leave the package file
    // behind. The unzip status is still the one reported first.
    const int removal = platform::runProgramFor({"/bin/rm", kPackageFile}, kCommandTimeLimitMs);
    if (unzip != 0) {
        _fail("unzip ended with status " + std::to_string(unzip));
        return 0;
    }
    if (removal != 0) {
        _fail("the package file was not removed");
        return 0;
    }
    return 1;
}

// Tells whether a file of that plain name can be opened in the firmware folder. Names with a slash
// are refused, which keeps the lookup inside the folder, and a symbolic link counts as absent
// because of O_NOFOLLOW.
bool FirmwareUpdater::exists(const char* name) const
{
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr)
        return false;
    platform::UniqueFd fd(::open(platform::rootPath(std::string(kFolder) + name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return static_cast<bool>(fd);
}

bool FirmwareUpdater::hasKernelOrDaemon() const
{
    return exists("image.ub") || exists("tirvand");
}

bool FirmwareUpdater::hasBootImage() const
{
    return exists("BOOT.BIN");
}

// An update.sh in the package takes the place of the plain copy to /root/; the two are never
// combined. A failed chmod skips the script and is reported as its failure. Both ways end in
// sync(), also after an error.
int FirmwareUpdater::install()
{
    int status;
    if (exists("update.sh")) {
        dlog::print("copy script found");
        status = platform::runCommandFor(std::string("/bin/chmod +x ") + kUpdateScript, kCommandTimeLimitMs);
        if (status == 0)
            status = platform::runProgramFor({kUpdateScript}, m_scriptTimeLimitMs);
        if (status != 0)
            _fail("update.sh failed (status " + std::to_string(status) + ")");
    } else {
        dlog::print("copy script not found");
        status = platform::runCommandFor("/bin/cp -R /tmp/firmware/* /root/", m_scriptTimeLimitMs);
        if (status != 0)
            _fail("copying the files failed (status " + std::to_string(status) + ")");
    }
    ::sync();
    ::sync();
    return status == 0 ? 1 : 0;
}

// The remount's result is not looked at: if /root/ stays read-only, the copy fails and reports it.
// Each file is deleted from the folder only after its copy succeeded, and a failed first copy
// leaves the second file untried.
bool FirmwareUpdater::installKernelAndDaemon()
{
    platform::runCommandFor("mount -o remount,rw /root/", kCommandTimeLimitMs);
    if (platform::runCommandFor("/bin/cp /tmp/firmware/image.ub /root/", m_scriptTimeLimitMs) != 0) {
        dlog::print("image.ub copy fail");
        _fail("image.ub copy fail");
        return false;
    }
    platform::runCommandFor("rm /tmp/firmware/image.ub", kCommandTimeLimitMs);
    if (platform::runCommandFor("cp /tmp/firmware/tirvand /root/", m_scriptTimeLimitMs) != 0) {
        dlog::print("tirvand copy fail");
        _fail("tirvand copy fail");
        return false;
    }
    platform::runCommandFor("rm /tmp/firmware/tirvand", kCommandTimeLimitMs);
    return true;
}

// A null or empty `folder` means "/". A missing slash is added, so "/mnt" and "/mnt/" both give
// "/mnt/boot.dat".
bool FirmwareUpdater::dumpBootFlash(const char* folder)
{
    const std::string base = folder != nullptr && *folder != '\0' ? folder : "/";
    const std::string prefix = base.back() == '/' ? base : base + "/";
    // Both results are taken before they are combined, so a failed boot dump does not keep the
    // environment from being dumped.
    const bool boot = dumpDevice(kBootFlash, prefix + "boot.dat", kBootImageSize);
    const bool environment = dumpDevice(kBootEnvironmentFlash, prefix + "bootenv.txt", kBootEnvironmentSize);
    return boot && environment;
}

bool FirmwareUpdater::writeBootImage()
{
    platform::UniqueFd image(::open(platform::rootPath(kBootImage).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!image) {
        dlog::print("boot image is not found.");
        _fail("boot image is not found");
        return false;
    }
    struct stat info {};
    ::fstat(image.get(), &info);
    // A cut boot image would leave a camera that does not start.
    if (info.st_size > static_cast<off_t>(kBootImageSize)) {
        dlog::print("boot image of %lld bytes does not fit the boot flash", static_cast<long long>(info.st_size));
        _fail("boot image too large");
        return false;
    }
    // A shorter image is padded with 0xFF, the value of erased flash, up to the full size. The
    // write then covers the whole area, leaving no tail of the previous image behind the new one.
    std::vector<uint8_t> buffer(kBootImageSize, 0xFF);
    if (readAll(image.get(), buffer.data(), buffer.size()) < 0) {
        _fail("boot image cannot be read");
        return false;
    }
    dlog::print("size = %d\n", static_cast<int>(info.st_size));
    dlog::print("writing boot image... ");
    const std::string flash = platform::rootPath(kBootFlash);
    platform::UniqueFd out(::open(flash.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out || !platform::writeAll(out.get(), buffer.data(), buffer.size()) || ::fsync(out.get()) != 0) {
        dlog::print("boot flash cannot be written (%s)", std::strerror(errno));
        _fail("boot flash cannot be written");
        return false;
    }
    out.reset();
    platform::UniqueFd check(::open(flash.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> back(kBootImageSize);
    // The read must deliver the full size before the contents are compared, and the comparison
    // includes the padding.
    if (!check || readAll(check.get(), back.data(), back.size()) != static_cast<ssize_t>(back.size()) ||
        back != buffer) {
        dlog::print("boot flash reads back different");
        _fail("boot flash reads back different");
        return false;
    }
    dlog::print("done");
    return true;
}

// `rm -rf` also succeeds when nothing is there, so this can be called at any stage. Failure is 0
// here, which is what _makeFolder() and update() test for.
int FirmwareUpdater::removeTemporary()
{
    if (platform::runCommandFor(std::string("/bin/rm -rf ") + kFolderItself, kCommandTimeLimitMs) != 0) {
        dlog::print("rm fail");
        _fail("the firmware folder was not removed");
        return 0;
    }
    return 1;
}

// Returns 1 when the script's thread was started, 0 when an update is already running, -1 when no
// thread could be had.
int FirmwareUpdater::startFpgaUpdate()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_fpgaProgress doubles as the busy mark. It is tested and set under one lock, so of two
        // simultaneous callers only one gets through, and fpgaStatus() reports a running update
        // before the thread has done anything.
        if (m_fpgaProgress != 0)
            return 0;
        m_fpgaProgress = 1;
        m_fpgaResult = -1;
    }
    // The thread of an earlier update has finished its work but may not have been joined. It must
    // be, because a std::thread that is still joinable cannot be assigned a new one without
    // terminating the process.
    if (m_fpgaThread.joinable())
        m_fpgaThread.join();
    std::string why;
    if (startThread(m_fpgaThread, why, &FirmwareUpdater::runFpgaUpdate, this))
        return 1;
    // Out of threads (or memory for one): the update fails as one whose script cannot be
    // started, and leaves the way clear for the next one.
    dlog::print("fpga update | no thread (%s), not started", why.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = "fpga_update.sh cannot be started (no thread for it)";
    m_fpgaProgress = 0;
    return -1;
}

// Progress and text come from the same moment. The progress is 1 at the start, grows by one with
// each line of script output, and is 0 again once the update has ended.
int FirmwareUpdater::fpgaStatus(int& progress, std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    progress = m_fpgaProgress;
    text = m_status;
    return m_fpgaProgress;
}

// Blocks until the script's thread has ended, then gives its result. Calling it again returns the
// same result until another update starts.
int FirmwareUpdater::finishFpgaUpdate()
{
    if (m_fpgaThread.joinable())
        m_fpgaThread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fpgaResult == 0 ? 0 : -1;
}

// `total` lives in runFpgaUpdate() and is carried from line to line. "write num : 120" sets it to
// 120; a later "n : 30, addr : 4096" then gives "write block 90 / 120", since n counts down the
// blocks still to write.
void FirmwareUpdater::_parseFpgaLine(const std::string& line, int& total)
{
    const size_t length = line.size();
    if (length > 4 && startsWith(line, "Eras")) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = "    erasing ...";
    } else if (length > 5 && startsWith(line, "write")) {
        std::sscanf(line.c_str(), "write num : %d", &total);
    } else if (length > 3 && startsWith(line, "n :")) {
        int n = 0;
        int address = 0;
        std::sscanf(line.c_str(), "n : %d, addr : %d", &n, &address);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = "    write block " + std::to_string(total - n) + " / " + std::to_string(total);
    }
}

void FirmwareUpdater::runFpgaUpdate()
{
    platform::nameThisThread("fpga update");
    // Every way out of this method has to pass through here: while m_fpgaProgress is not 0,
    // startFpgaUpdate() refuses. Result and fault are stored under the same lock, so whoever sees
    // 0 also sees the outcome.
    auto finish = [this](int result, const std::string& fault) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fpgaResult = result;
        if (result != 0)
            m_fault = fault;
        m_fpgaProgress = 0;
    };
    const int chmodResult = ::chmod(platform::rootPath(kFpgaScript).c_str(), 0755);
    dlog::print("FPGA Update chmod() Error Code: %d \n", chmodResult);
    if (chmodResult != 0) {
        dlog::print("chmod fail");
        finish(-1, "fpga_update.sh cannot be made executable");
        return;
    }
    int terminal = -1;
    int statusFd = -1;
    // On a terminal the C library buffers output by line rather than in large blocks, so progress
    // lines arrive while the script is still working.
    const pid_t child = platform::startOnTerminal(kFpgaScript, terminal, statusFd);
    if (child < 0) {
        finish(-1, "fpga_update.sh cannot be started");
        return;
    }
    platform::UniqueFd master(terminal);
    platform::UniqueFd reported(statusFd);
    // The steady clock keeps the limit right even when the system time is set during the update.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_fpgaTimeLimitMs.load());
    bool outOfTime = false;
    int total = 0;
    std::string line;
    auto takeLine = [&] {
        dlog::print("[FPGA Updater] %s", line.c_str());
        // Called before the lock below is taken, because _parseFpgaLine() locks m_mutex itself.
        _parseFpgaLine(line, total);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_fpgaProgress;
        line.clear();
    };
    for (;;) {
        // An abort from the destructor takes the same path as the time limit: the script is killed
        // and the update is reported as out of time.
        if (m_abort || std::chrono::steady_clock::now() >= deadline) {
            outOfTime = true;
            break;
        }
        pollfd readable{master.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, kFpgaReadSliceMs);
        if (ready < 0 && errno != EINTR)
            break;
        // Covers a slice without output as well as a poll interrupted by a signal; both go back to
        // the checks at the top.
        if (ready <= 0)
            continue;
        char bytes[kFpgaLineSize];
        const ssize_t got = ::read(master.get(), bytes, sizeof(bytes));
        if (got < 0 && errno == EINTR)
            continue;
        // EIO: every holder of the terminal's other side has gone.
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            line += bytes[i];
            // A line that reaches the size limit without a newline is taken as it stands, and its
            // rest is handled as a line of its own. This bounds `line` however much the script
            // prints without a break.
            if (bytes[i] == '\n' || line.size() == static_cast<size_t>(kFpgaLineSize) - 1)
                takeLine();
        }
    }
    // The script's last output may lack a newline.
    if (!line.empty())
        takeLine();
    if (outOfTime) {
        // The negative id addresses the child's whole process group, so programs the script
        // started are ended along with the shell.
        dlog::print("fpga_update.sh still running after %d ms, ended", m_fpgaTimeLimitMs.load());
        ::kill(-child, SIGKILL);
    }
    // Once the terminal is closed on the other side the shell has reported, or never will.
    const int status = outOfTime ? -1 : platform::readReportedStatus(reported.get(), kCommandTimeLimitMs);
    // Reaped here unless SIGCHLD is ignored, when the kernel did it.
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    // Kept open until the child is reaped: closing this side earlier would hang up the terminal
    // under a script still running.
    master.reset();
    if (outOfTime)
        finish(-1, "fpga_update.sh ran out of time");
    else if (status != 0)
        finish(-1, "fpga_update.sh failed (status " + std::to_string(status) + ")");
    else
        finish(0, std::string());
}

// Runs a received package through all stages, each only if the one before succeeded. Returns 0 or
// -1, with the reason in fault().
int FirmwareUpdater::update()
{
    if (checkPackage() == 0 || saveArchive() == 0) {
        removeTemporary();
        return -1;
    }
    bool ok = extract() == 1 && install() == 1;
    // Comes after the installation, so a failed one leaves the boot flash untouched, and before
    // the folder is removed, because the image is read from there.
    if (ok && hasBootImage())
        ok = writeBootImage();
    // The folder goes whatever happened before, and one that cannot be removed turns an otherwise
    // good update into a failed one.
    if (removeTemporary() == 0)
        ok = false;
    return ok ? 0 : -1;
}
