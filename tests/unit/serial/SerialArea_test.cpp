// The raw UART registers and the baud rate over a pseudo-terminal.
#include "registers/Registers.h"
#include "serial/LensDevice.h"
#include "service/areas/RegisterActionsFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <termios.h>

namespace {

// Exercises the raw UART registers against a pseudo-terminal: a client sets a length, triggers a
// write or read, and finds the data and the resulting count in the register map. Transfers are
// bounded by the requested length, the buffer size and the room before REG_UART_BAUD_RATE. The
// fixture opens the port after the device end has linked it, and tests that read first wait until
// the bytes have reached the camera's descriptor. The last tests do without the device end, to
// cover a missing port, a port that is no terminal, and the escaping of printed bytes.
class SerialAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_device.ready());
        ASSERT_EQ(serial().openUart(115200), 0);
    }

    SerialArea& serial() { return m_actions.actions.area<SerialArea>(); }
    // Data bytes 0, 1, 2, ... up to the register that follows them.
    void fillData()
    {
        // The pattern covers the largest transfer, because the write test compares against a
        // prefix of it. Its values run 1, 8, 15 and so on, wrapping after 253 to 4, and repeat
        // after 256 bytes, so shifted data is noticed.
        std::vector<uint8_t> pattern(SerialArea::kMaxTransfer);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>(i * 7 + 1);
        m_actions.map().writeBytes(REG_UART_DATA, pattern.data(), static_cast<uint32_t>(pattern.size()));
        m_pattern = pattern;
    }
    void sendAndWait(const std::string& bytes)
    {
        // A raw read takes what has already arrived, so the bytes must be waiting at the camera's
        // descriptor before the read is triggered.
        ASSERT_TRUE(m_device.sendAndWait(bytes, m_actions.serialPort.get()));
    }
    std::vector<uint8_t> data(size_t count)
    {
        std::vector<uint8_t> bytes(count);
        m_actions.map().readBytes(REG_UART_DATA, bytes.data(), static_cast<uint32_t>(count));
        return bytes;
    }

    TempRoot m_root;
    // No answer is given, so this device stays silent on a probe and adds no bytes of its own to
    // the raw traffic.
    LensDevice m_device{m_root};
    RegisterActionsFixture m_actions;
    std::vector<uint8_t> m_pattern;
};

TEST_F(SerialAreaTest, RawWriteSendsAtMostBufferSizeAndNeverPastTheDataBytes)
{
    struct Case {
        int32_t length;
        int32_t bufferSize;
        size_t sent;
    };
    // The smaller of length and buffer size wins, up to the end of the data bytes; a negative
    // value in either register sends nothing.
    const Case cases[] = {
        {5, 512, 5},
        {600, 512, 512},
        // The data bytes end where REG_UART_BAUD_RATE starts.
        {2000, 2000, static_cast<size_t>(REG_UART_BAUD_RATE - REG_UART_DATA)},
        {-1, 512, 0},
        {10, -5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << ", buffer " << c.bufferSize);
        fillData();
        m_device.clear();
        m_actions.write(REG_UART_LENGTH, static_cast<uint32_t>(c.length));
        m_actions.write(REG_UART_BUFFER_SIZE, static_cast<uint32_t>(c.bufferSize));
        m_actions.write(REG_UART_WRITE, 1);
        if (c.sent > 0) {
            EXPECT_TRUE(m_device.waitForBytes(c.sent));
        }
        // Bytes sent beyond the expected count would arrive during this pause; for the cases that
        // send nothing it is the whole wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(m_device.bytes(), std::vector<uint8_t>(m_pattern.begin(), m_pattern.begin() + c.sent));
        // A write leaves the requested length in place, whereas a read replaces it with the count
        // received.
        EXPECT_EQ(static_cast<int32_t>(m_actions.word(REG_UART_LENGTH)), c.length);
    }
}

TEST_F(SerialAreaTest, RawReadTakesWhatArrivedAndPrintsItEscaped)
{
    // The buffer starts out filled with the pattern, so bytes the read fails to clear would show
    // up below.
    fillData();
    m_actions.write(REG_UART_LENGTH, 16);
    // The literal is split because \x01C would be read as one hex escape, and the explicit length
    // 5 keeps the zero byte from ending the string.
    sendAndWait(std::string("AB\0\x01" "C", 5));
    ::testing::internal::CaptureStdout();
    m_actions.write(REG_UART_READ, 1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // The printed number is the 16 bytes asked for; the 5 received go to the length register.
    EXPECT_NE(output.find("UART read - AB\\x00\\x01C, 16"), std::string::npos) << output;
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 5u);
    // The whole buffer is replaced: what did not arrive reads 0.
    std::vector<uint8_t> expected(512, 0);
    std::memcpy(expected.data(), "AB\0\x01" "C", 5);
    EXPECT_EQ(data(512), expected);

    // Nothing arrived: 0 bytes, and the buffer is cleared.
    fillData();
    // The length has to be set again, since the read before left its count of 5 there.
    m_actions.write(REG_UART_LENGTH, 16);
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 0u);
    EXPECT_EQ(data(512), std::vector<uint8_t>(512, 0));
}

TEST_F(SerialAreaTest, RawReadTakesNoMoreThanAskedAndNothingForANegativeLength)
{
    sendAndWait("0123456789");
    // A negative length takes nothing, so all ten bytes are still waiting for the reads of 4 and
    // then 6 below.
    m_actions.write(REG_UART_LENGTH, static_cast<uint32_t>(-3));
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 0u);

    m_actions.write(REG_UART_LENGTH, 4);
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 4u);
    EXPECT_EQ(data(4), (std::vector<uint8_t>{'0', '1', '2', '3'}));
    m_actions.write(REG_UART_LENGTH, 100);
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 6u);
    EXPECT_EQ(data(6), (std::vector<uint8_t>{'4', '5', '6', '7', '8', '9'}));
}

TEST_F(SerialAreaTest, RawReadNeverWritesPastTheDataBytes)
{
    // This register directly follows the data bytes, so its 9600 would change if the read ran
    // over. Writing it also reopens the port, which is why it comes before the bytes are sent.
    m_actions.write(REG_UART_BAUD_RATE, 9600);
    // Length and buffer size both exceed the data area, which leaves the area's end as the bound
    // under test.
    m_actions.write(REG_UART_BUFFER_SIZE, 4096);
    m_actions.write(REG_UART_LENGTH, 4096);
    sendAndWait(std::string(2000, 'x'));
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), REG_UART_BAUD_RATE - REG_UART_DATA);
    EXPECT_EQ(m_actions.word(REG_UART_BAUD_RATE), 9600u);
}

TEST_F(SerialAreaTest, ALensProbeLeavesUnfetchedBytesToTheClient)
{
    // Raw traffic that no read has fetched yet: the probe takes one byte as the answer it
    // waits for and discards nothing else.
    sendAndWait("xyz");
    // The silent device sends no answer, so the probe takes the waiting 'x'; as a nonzero byte it
    // counts as a lens that is present.
    m_actions.write(REG_EXT_LENS_CONNECT, 1);
    EXPECT_EQ(m_actions.word(REG_EXT_LENS_STATUS), 1u);
    m_actions.write(REG_UART_LENGTH, 16);
    m_actions.write(REG_UART_READ, 1);
    EXPECT_EQ(m_actions.word(REG_UART_LENGTH), 2u);
    EXPECT_EQ(data(2), (std::vector<uint8_t>{'y', 'z'}));
}

TEST_F(SerialAreaTest, TransfersWithoutAPortFail)
{
    m_actions.serialPort.reset();
    m_actions.write(REG_UART_LENGTH, 8);
    EXPECT_EQ(m_actions.write(REG_UART_WRITE, 1), -1);
    EXPECT_EQ(m_actions.write(REG_UART_READ, 1), -1);
    // The register holds -1 after the failure, which a client can tell from the 0 of a read that
    // found nothing.
    EXPECT_EQ(static_cast<int32_t>(m_actions.word(REG_UART_LENGTH)), -1);
}

// Counts the entries of /proc/self/fd, including the two dot entries and the descriptor opendir
// itself uses. These extras are the same in each call, so compare two results rather than use one
// as an exact number.
size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

TEST_F(SerialAreaTest, BaudRateWriteReopensThePortAtThatRate)
{
    struct Rate {
        int rate;
        speed_t code;
    };
    const Rate rates[] = {
        {110, B110},       {134, B134},       {150, B150},       {200, B200},       {300, B300},
        {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
        // A rate the port does not know.
        {12345, B115200},
    };
    // The port is already open at this point, so the count must be the same after all the reopens;
    // a descriptor left open per rate would add 21.
    const size_t descriptors = openDescriptors();
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.rate);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(m_actions.write(REG_UART_BAUD_RATE, static_cast<uint32_t>(r.rate)), 0);
        const std::string output = ::testing::internal::GetCapturedStdout();
        // The message and the register show the requested rate even if the port does not know it:
        // 12345 is reported as such while the line runs at 115200.
        EXPECT_NE(output.find("UART [/dev/ttyS1] is initialized, baud rate = " + std::to_string(r.rate)),
                  std::string::npos)
            << output;
        EXPECT_EQ(m_actions.word(REG_UART_BAUD_RATE), static_cast<uint32_t>(r.rate));

        termios settings{};
        // The descriptor is fetched anew for each rate, because the write has just replaced it.
        ASSERT_EQ(tcgetattr(m_actions.serialPort.get(), &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), r.code);
        // The mask picks out the bits that matter: 8 data bits, receiver on and modem lines
        // ignored must be set, and parity and a second stop bit must be off.
        EXPECT_EQ(settings.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB), CS8 | CREAD | CLOCAL);
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
        // With a minimum of 0 a read may return without data instead of blocking until a byte
        // comes.
        EXPECT_EQ(settings.c_cc[VMIN], 0);
    }
    // Each reopen closed the descriptor before.
    EXPECT_EQ(openDescriptors(), descriptors);

    // The reopened port still carries data.
    m_device.clear();
    m_actions.map().writeBytes(REG_UART_DATA, "hi", 2);
    m_actions.write(REG_UART_LENGTH, 2);
    m_actions.write(REG_UART_WRITE, 1);
    EXPECT_TRUE(m_device.waitForBytes(2));
}

TEST(SerialAreaPort, MissingPortLeavesNoDescriptor)
{
    // Nothing creates /dev/ttyS1 under this root, so the open itself fails.
    TempRoot root;
    RegisterActionsFixture actions;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(actions.actions.area<SerialArea>().openUart(115200), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("open m_serialfd failed"), std::string::npos);
    EXPECT_FALSE(actions.serialPort.valid());
}

TEST(SerialAreaPort, APortThatTakesNoSettingsStaysOpenAndTheWriterIsTold)
{
    // Not a terminal: the settings cannot be applied, the device still takes bytes.
    TempRoot root;
    // A regular file can be opened and written, but it rejects terminal settings, which separates
    // a failed setup from a failed open.
    root.write("/dev/ttyS1", "");
    RegisterActionsFixture actions;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(actions.write(REG_UART_BAUD_RATE, 9600), -1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("UART [/dev/ttyS1] cannot be set up"), std::string::npos) << output;
    EXPECT_EQ(output.find("is initialized"), std::string::npos) << output;
    // The requested rate stays in the register although the write returned -1.
    EXPECT_EQ(actions.word(REG_UART_BAUD_RATE), 9600u);
    ASSERT_TRUE(actions.serialPort.valid());
    actions.map().writeBytes(REG_UART_DATA, "hi", 2);
    actions.write(REG_UART_LENGTH, 2);
    EXPECT_EQ(actions.write(REG_UART_WRITE, 1), 0);
    EXPECT_EQ(root.read("/dev/ttyS1"), "hi");
}

TEST(SerialAreaText, PrintableEscapesEveryByteOutsidePlainText)
{
    // The backslash is escaped as well, so a printed \x00 can only come from a zero byte, not from
    // those four characters in the data. The length is passed separately because the array
    // contains a zero.
    const uint8_t bytes[] = {'o', 'k', ' ', 0, 0x7F, 0xFF, '\\', '\n'};
    EXPECT_EQ(SerialArea::printable(bytes, sizeof(bytes)), "ok \\x00\\x7f\\xff\\x5c\\x0a");
}

} // namespace
