/*
 * Drives a running ManagingServer over a socket and compares its answers, code and text, with the
 * ones expected for begin, size, piece, install and cancel messages. Free functions build the raw
 * messages, send() writes them in cuts of a chosen length, and answers() turns the returned bytes
 * into Answer values. The fixture starts a server and a greeted client per test on top of a
 * sandbox root, where the tests then look for installed or left-over files. Update state outlives
 * a single case, so the loops over cases rely on each stream opening with a begin or a cancel.
 */
#include "update/ManagingServer.h"

#include "net/PrivateNetwork.h"
#include "support/CapturedOutput.h"
#include "support/NetClient.h"
#include "support/WithoutThreads.h"
#include "update/UpdateFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace package_test;
using namespace std::chrono_literals;
using namespace managing;

// One reply as the tests compare it. The equality lets EXPECT_EQ compare whole vectors of answers,
// so a missing, extra or reordered answer fails as well as a wrong text.
struct Answer {
    uint32_t code;
    std::string text;
    bool operator==(const Answer& other) const { return code == other.code && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    // The stream keeps its number base, so it has to be set back to decimal for whatever gtest
    // prints next.
    return out << std::hex << answer.code << std::dec << " \"" << answer.text << "\"";
}

// Builds one whole message, zero-filled past the data. A nonzero `length` goes into the header in
// place of the data's real size, which lets a test announce 1025 or 0xFFFFFFFF bytes while storing
// 10; 0 means the real size.
std::string request(uint32_t command, const std::string& data = std::string(), uint32_t length = 0)
{
    Message message{};
    message.command = command;
    message.length = length != 0 ? length : static_cast<uint32_t>(data.size());
    std::memcpy(message.data, data.data(), std::min(data.size(), kDataSize));
    return std::string(reinterpret_cast<const char*>(&message), sizeof(message));
}

// The size travels as the four raw bytes of the integer, in the host's byte order.
std::string sizeRequest(uint32_t size)
{
    return request(kSize, std::string(reinterpret_cast<const char*>(&size), sizeof(size)));
}

// begin, size, the package in pieces of up to 1024 bytes (`sent` of them), install.
std::string updateRequests(const std::string& package, uint32_t announced, size_t sent)
{
    std::string stream = request(kBegin) + sizeRequest(announced);
    // A package of 3000 bytes gives pieces of 1024, 1024 and 952. `sent` only decides where the
    // last piece starts; a piece is shortened at the end of the package, not at `sent`, so cases
    // that stop early use multiples of 1024 such as 2048.
    for (size_t at = 0; at < std::min(sent, package.size()); at += kDataSize)
        stream += request(kPiece, package.substr(at, std::min(kDataSize, package.size() - at)));
    return stream + request(kInstall);
}

std::string sizeText(uint32_t size)
{
    return "Firmware file size = " + std::to_string(size);
}

// The running totals expected after each piece: for 3000 bytes `at` takes 1024, 2048 and 3072, and
// min() turns the last into 3000. With `sent` 0 the loop does not run and the list is empty.
std::vector<Answer> pieceAnswers(size_t sent, uint32_t announced)
{
    std::vector<Answer> answers;
    for (size_t at = kDataSize; at < sent + kDataSize; at += kDataSize)
        answers.push_back({kPieceAnswer, "Transferred data size = " + std::to_string(std::min(at, sent)) + " / " +
                                              std::to_string(announced)});
    return answers;
}

// Names go into a set because readdir promises no order. The entries "." and ".." are included and
// cancel out when two listings are compared; a folder that cannot be opened gives an empty set.
std::set<std::string> folderListing(const std::string& path)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir))
            names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// gtest makes a new object for each test, so server and client are not shared between tests.
// send() and answers() use m_client unless given another descriptor. Answers left unread stay in
// the socket and turn up in the next answers() call.
class ManagingService : public UpdateSandbox {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        UpdateSandbox::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // server would start in a sandbox that is not ready.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(m_server.Start(0), 0);
        m_client = netclient::greetedClient(m_server);
        ASSERT_GE(m_client, 0);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp stopped early, so there may be no client yet.
        if (m_client >= 0)
            ::close(m_client);
        m_server.Stop();
    }

    // Writes `stream` in writes of `cut` bytes.
    void send(const std::string& stream, size_t cut = kMessageSize, int fd = -1)
    {
        const int to = fd >= 0 ? fd : m_client;
        for (size_t at = 0; at < stream.size(); at += cut) {
            const size_t length = std::min(cut, stream.size() - at);
            // MSG_NOSIGNAL turns a connection closed by the service into a failed assertion
            // instead of a SIGPIPE that would end the test program. A short write fails too. The
            // assertion leaves only send(), not the calling test.
            ASSERT_EQ(::send(to, stream.data() + at, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
        }
    }
    // Answers until the one that ends an installation, or whatever came within `window`.
    std::vector<Answer> answers(std::chrono::milliseconds window = 5000ms, int fd = -1, size_t most = 1000)
    {
        std::vector<Answer> got;
        // The window covers the whole series, not each answer: `left` shrinks with every round.
        // Callers that know how many answers to expect pass `most`, which spares them waiting for
        // the window to run out.
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (got.size() < most && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::vector<uint8_t> bytes = netclient::receiveExactly(fd >= 0 ? fd : m_client, kMessageSize, left);
            // Fewer bytes than a whole message end the reading; the fragment is dropped and the
            // answers so far are returned.
            if (bytes.size() != kMessageSize)
                break;
            const Message message = parse(bytes.data());
            std::string text(reinterpret_cast<const char*>(message.data), message.length);
            // strlen stops at the first zero byte, so the sizes differ if the announced length
            // counts a terminator or padding.
            EXPECT_EQ(text.size(), std::strlen(text.c_str()));
            got.push_back({message.command, text});
            if (message.command == kInstallAnswer)
                break;
        }
        return got;
    }
    // The update mode is back at 0 and the service answers: a begin, on this connection
    // and on a new one.
    void expectStillServing()
    {
        // A piece outside an update gets no answer. Had the update mode not been reset, the
        // piece's answer would arrive first and take the place of the begin answer expected below.
        send(request(kPiece, "x"));
        send(request(kBegin));
        EXPECT_EQ(answers(3000ms, -1, 1), (std::vector<Answer>{{kBeginAnswer, "Firmware update in progress."}}));
        const int other = netclient::greetedClient(m_server);
        ASSERT_GE(other, 0);
        send(request(kBegin), kMessageSize, other);
        EXPECT_EQ(answers(3000ms, other, 1), (std::vector<Answer>{{kBeginAnswer, "Firmware update in progress."}}));
        ::close(other);
    }

    // A signed package of exactly `size` bytes holding data.bin.
    std::string packageOfSize(size_t size)
    {
        // The package size with an empty data.bin is the fixed part; each byte of content then has
        // to add one byte, which callers check by comparing the size. `size` must be at least
        // `bare`, because the subtraction is unsigned.
        const size_t bare = zipArchive({{"data.bin", ""}}).size() + firmware::kPackageOverhead;
        return signedPackage({{"data.bin", std::string(size - bare, 'd')}});
    }

    ManagingServer m_server;
    int m_client = -1;
};

TEST_F(ManagingService, SignedPackageIsInstalledWithTheAnswersInOrderHoweverTheStreamIsCut)
{
    const std::string package = packageOfSize(3000);
    ASSERT_EQ(package.size(), 3000u);
    std::vector<Answer> expected = {{kBeginAnswer, "Firmware update in progress."}, {kSizeAnswer, sizeText(3000)}};
    for (const Answer& answer : pieceAnswers(3000, 3000))
        expected.push_back(answer);
    for (const char* text : {"Creating temporary file ...", "Extracting files ...", "Copying files ...",
                             "Deleting temporary files ..."})
        expected.push_back({kProgress, text});
    expected.push_back({kInstallAnswer, "Firmware update is done."});
    // Index 4 comes after begin, size and the totals 1024 and 2048, so this checks the expectation
    // itself against a literal text.
    EXPECT_EQ(expected[4].text, "Transferred data size = 3000 / 3000");

    // Cuts other than kMessageSize shift against the message boundaries, down to one byte per
    // write. The rounds share one connection, so each also shows that an installation can follow
    // another. Removing data.bin first ensures that the file read afterwards comes from this
    // round.
    for (size_t cut : {kMessageSize, size_t(700), size_t(1033), size_t(1)}) {
        SCOPED_TRACE(cut);
        ::unlink(m_root.file("/root/data.bin").c_str());
        send(updateRequests(package, 3000, 3000), cut);
        EXPECT_EQ(answers(), expected);
        // This is the length packageOfSize gave data.bin; the 80 has to match
        // firmware::kPackageOverhead.
        EXPECT_EQ(m_root.read("/root/data.bin"), std::string(3000 - 80 - zipArchive({{"data.bin", ""}}).size(), 'd'));
        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
    }
}

TEST_F(ManagingService, PackageScriptIsRunAndItsFailureReported)
{
    struct Case {
        const char* script;
        const char* last;
    };
    const Case cases[] = {
        {"#!/bin/sh\necho installed > \"$CAMERA_ROOT/root/installed\"\n", "Firmware update is done."},
        {"#!/bin/sh\nexit 4\n", "Firmware update failed: update.sh failed (status 4)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string package = signedPackage({{"update.sh", c.script}});
        send(updateRequests(package, static_cast<uint32_t>(package.size()), package.size()));
        const std::vector<Answer> got = answers();
        ASSERT_GE(got.size(), 4u);
        // Counted from the end, because the number of piece answers depends on the package size;
        // the check for at least 4 keeps the indexes in range. The clean-up is expected in both
        // cases, so a failing script has its temporary files deleted too.
        EXPECT_EQ(got[got.size() - 3], (Answer{kProgress, "Copying files ..."}));
        EXPECT_EQ(got[got.size() - 2], (Answer{kProgress, "Deleting temporary files ..."}));
        EXPECT_EQ(got.back(), (Answer{kInstallAnswer, c.last}));
        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
    }
    // Written by the first case; the second script exits without touching it.
    EXPECT_EQ(m_root.read("/root/installed"), "installed\n");
    EXPECT_FALSE(pathExists(m_root.file("/root/update.sh")));
}

TEST_F(ManagingService, RefusedPackageLeavesNothingAndTheServiceGoesOn)
{
    const std::string good = packageOfSize(3000);
    std::string badSignature = good;
    // Offset 100 lies within the archive, which fills the first 2920 of the 3000 bytes. The
    // trailer stays intact, so the refusal has to come from the signature.
    badSignature[100] ^= 0x01;
    const uint32_t tooLarge = FirmwareUpdater::kMaxPackageSize + 1;
    const std::string escaping = "#!/bin/sh\necho escaped > \"$CAMERA_ROOT/root/escaped\"\n";
    struct Case {
        const char* what;
        std::string package;
        // A 0 in `announced` or `sent` stands for the package's own size, for packages whose
        // length is not fixed here.
        uint32_t announced;
        size_t sent;
        const char* sizeAnswer; // nullptr: the usual text
        const char* fault;
        bool dropKey;
    };
    // In the oversized case the refused size leaves the announced size at 0, so the one piece sent
    // is answered with 0 / 0 and install finds 0 of 0 bytes. Cutting 100 bytes off the end removes
    // the 80 bytes of signature and trailer, so that transfer is complete but unsigned. The
    // packages with unsafe entries are properly signed and refused for their entries alone.
    const Case cases[] = {
        {"bad signature", badSignature, 3000, 3000, nullptr, "bad signature", false},
        {"truncated in transfer", good, 3000, 2048, nullptr, "incomplete package (2048 of 3000 bytes)", false},
        {"truncated before it was sent", good.substr(0, 2900), 2900, 2900, nullptr, "no signature trailer", false},
        {"oversized", good, tooLarge, 1024, "Firmware file size = 67108865 is refused: the limit is 67108864 bytes",
         "incomplete package (0 of 0 bytes)", false},
        {"update.sh outside the folder", signedPackage({{"../update.sh", escaping}, {"a", "a"}}), 0, 0, nullptr,
         "unsafe entry \"../update.sh\"", false},
        {"update.sh by an absolute path", signedPackage({{"/tmp/update.sh", escaping}}), 0, 0, nullptr,
         "unsafe entry \"/tmp/update.sh\"", false},
        {"update.sh as a link out", signedPackage({{"update.sh", "../../../bin/sh", S_IFLNK | 0777}}), 0, 0, nullptr,
         "unsafe entry \"update.sh\"", false},
        {"no trusted key", good, 3000, 3000, nullptr, "no trusted key", true},
    };
    const std::set<std::string> rootBefore = folderListing(m_root.file("/root"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.dropKey) {
            // The key has to be missing while the service checks the package, so it is moved back
            // only after the answers are in. It must be back before /root is compared with
            // rootBefore, which lists it.
            ASSERT_EQ(::rename(m_root.file("/root/firmware_key.pem").c_str(), m_root.file("/var/lib/keys/moved.pem").c_str()), 0);
        }
        const uint32_t announced = c.announced != 0 ? c.announced : static_cast<uint32_t>(c.package.size());
        const size_t sent = c.sent != 0 ? c.sent : c.package.size();
        // Commands recorded during earlier cases must not count in the touchedPackage check below.
        m_commands.clear();
        send(updateRequests(c.package, announced, sent));

        std::vector<Answer> expected = {{kBeginAnswer, "Firmware update in progress."},
                                        {kSizeAnswer, c.sizeAnswer != nullptr ? c.sizeAnswer : sizeText(announced)}};
        // For a refused size this is pieceAnswers(0, 0), an empty list; the single 0 / 0 answer is
        // added separately below.
        for (const Answer& answer : pieceAnswers(c.sizeAnswer != nullptr ? 0 : sent, c.sizeAnswer != nullptr ? 0 : announced))
            expected.push_back(answer);
        if (c.sizeAnswer != nullptr)
            expected.push_back({kPieceAnswer, "Transferred data size = 0 / 0"});
        // The failure follows directly: with no "Extracting files ..." in between, the package was
        // refused before it was unpacked.
        expected.push_back({kProgress, "Creating temporary file ..."});
        expected.push_back({kInstallAnswer, std::string("Firmware update failed: ") + c.fault + "."});
        EXPECT_EQ(answers(), expected);
        if (c.dropKey) {
            ASSERT_EQ(::rename(m_root.file("/var/lib/keys/moved.pem").c_str(), m_root.file("/root/firmware_key.pem").c_str()), 0);
        }

        EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
        EXPECT_FALSE(pathExists(m_root.file("/tmp/update.sh")));
        // Comparing whole listings catches any added or removed name, including the `escaped` file
        // the scripts would write if they ran.
        EXPECT_EQ(folderListing(m_root.file("/root")), rootBefore);
        EXPECT_FALSE(touchedPackage(m_commands.lines()));
        EXPECT_EQ(m_server.updater().packageSize(), 0u) << "the package is dropped";
        expectStillServing();
    }
}

TEST_F(ManagingService, FpgaPackageReportsTheScriptsProgress)
{
    const std::string package = signedPackage({{"fpga_update.sh", fixture("fpga_update.sh"), S_IFREG | 0644}});
    send(updateRequests(package, static_cast<uint32_t>(package.size()), package.size()));
    // Progress is polled once a second, so this installation gets a longer window than the default
    // of 5 seconds.
    std::vector<Answer> got = answers(20000ms);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Answer{kInstallAnswer, "Firmware update is done."}));
    std::vector<std::string> progress;
    for (const Answer& answer : got) {
        if (answer.code == kProgress && !answer.text.empty())
            progress.push_back(answer.text);
    }
    // Each stage is seen by the once-a-second poll; a stage seen twice is answered twice.
    std::vector<std::string> stages;
    // Only neighbours are merged: a stage that came back after a different one would be listed
    // twice and fail the comparison.
    for (const std::string& text : progress) {
        if (stages.empty() || stages.back() != text)
            stages.push_back(text);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Creating temporary file ...", "Extracting files ...",
                                                "Updating FPGA ...", "    erasing ...", "    write block 60 / 100",
                                                "    write block 100 / 100", "Deleting temporary files ..."}));
    EXPECT_FALSE(pathExists(m_root.file("/tmp/firmware")));
    EXPECT_FALSE(pathExists(m_root.file("/root/fpga_update.sh")));
}

// Out of threads, a greeted client gets no receive thread: it is turned away like one that
// finds every place taken, gives back its place and descriptor, and the service goes on
// accepting; with threads to be had again the next client is served.
TEST_F(ManagingService, ClientThatFindsNoThreadIsRefusedAndTheServiceGoesOn)
{
    // The fixture's threads end before the fork (see runWithoutThreads).
    ::close(m_client);
    // Keeps TearDown from closing the same descriptor number again.
    m_client = -1;
    m_server.Stop();
    WithoutThreadsRun run;
    const std::string output = captured([&] {
        run = runWithoutThreads([this](ThreadLimit& threads) {
            // A service of the child's own: the fixture's has no threads in the child.
            ManagingServer server;
            // The service needs threads of its own to start, so the limit is lifted for Start and
            // imposed before a client connects. Each nonzero return value tells which step failed.
            if (!threads.lift() || server.Start(0) != 0 || !threads.impose())
                return 1;
            // Counted with the service up and no client. The test's own end of the connection
            // lives in this process too, so it has to be closed before the count can return to
            // this value.
            const int descriptors = netclient::procEntries("fd");
            const int refused = netclient::greetedClient(server, 0, false);
            if (refused < 0 || !netclient::closedByPeer(refused, 10s))
                return 2;
            ::close(refused);
            if (!eventually([&] { return netclient::procEntries("fd") == descriptors; }, 10s) ||
                server.clientCount() != 0)
                return 3;
            if (!threads.lift())
                return 4;
            const int served = netclient::greetedClient(server);
            if (served < 0)
                return 5;
            send(request(kBegin), kMessageSize, served);
            const bool answered =
                answers(3000ms, served, 1) == std::vector<Answer>{{kBeginAnswer, "Firmware update in progress."}};
            ::close(served);
            server.Stop();
            return answered ? 0 : 6;
        });
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe() << "\n" << output;
    EXPECT_EQ(run.result(), 0) << run.describe() << "\n" << output;
    EXPECT_EQ(linesWith(output, "ManagingServer | no receive thread ("), 1) << output;
    EXPECT_EQ(linesWith(output, "[E] no receive thread for the client"), 1) << output;
    // The refused client took no place: the served one has the first.
    EXPECT_EQ(linesWith(output, "[C00] TCP connected."), 1) << output;
    // This counts connections on any slot, the check above only those on the first; one each means
    // the refused client was never logged as connected.
    EXPECT_EQ(linesWith(output, "TCP connected."), 1) << output;
}

TEST_F(ManagingService, ToolThatReadsItsAnswersLateIsNotCutOffMidUpload)
{
    // Far more answers than the socket buffers between the service and the tool hold.
    constexpr uint32_t kPackageSize = 4 * 1024 * 1024;
    // Never installed, so it needs neither a zip structure nor a signature.
    const std::string package(kPackageSize, 'p');
    std::string stream = request(kBegin) + sizeRequest(kPackageSize);
    for (size_t at = 0; at < package.size(); at += kDataSize)
        stream += request(kPiece, package.substr(at, kDataSize));
    // Sending needs its own thread: once the buffers in both directions are full, a single thread
    // would block in send() and never get to read the answers.
    std::thread tool([&] { send(stream); });
    // The tool is busy sending for a while before it turns to the answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(ManagingServer::kAnswerWaitMs / 5));
    // 4 MiB in pieces of 1024 bytes makes 4096 answers, plus begin and size: 4098. No install
    // answer ends the reading here, so this count does.
    const size_t expected = 2 + kPackageSize / kDataSize;
    const std::vector<Answer> got = answers(30s, -1, expected);
    // Joined before any ASSERT, which returns from the test on failure; destroying a std::thread
    // that is still joinable terminates the program.
    tool.join();
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got[1], (Answer{kSizeAnswer, sizeText(kPackageSize)}));
    EXPECT_EQ(got.back(), pieceAnswers(kPackageSize, kPackageSize).back());
}

TEST_F(ManagingService, MessagesOutsideTheirStepGetNoAnswer)
{
    const std::string piece = std::string(10, 'p');
    const Answer begun{kBeginAnswer, "Firmware update in progress."};
    struct Case {
        const char* what;
        std::string requests;
        std::vector<Answer> expected; // before the answer to the closing begin
    };
    // The leading cancel ends whatever update an earlier begin started, which is what "without
    // begin" needs. The lengths 0xFFFFFFFF and 1025 leave the total at 0, and the 10-byte piece
    // after them still counts.
    const Case cases[] = {
        {"size without begin", request(kCancel) + sizeRequest(100), {{kCancelAnswer, "Firmware update is canceled."}}},
        {"piece and install without begin", request(kCancel) + request(kPiece, piece) + request(kInstall),
         {{kCancelAnswer, "Firmware update is canceled."}}},
        {"unknown commands", request(kBegin) + request(0x80000009) + request(kSizeAnswer) + request(0x12345678),
         {begun}},
        {"piece before size", request(kBegin) + request(kPiece, piece),
         {begun, {kPieceAnswer, "Transferred data size = 0 / 0"}}},
        {"pieces too long to store", request(kBegin) + sizeRequest(100) + request(kPiece, piece, 0xFFFFFFFF) +
                                         request(kPiece, piece, 1025) + request(kPiece, piece),
         {begun, {kSizeAnswer, sizeText(100)}, {kPieceAnswer, "Transferred data size = 0 / 100"},
          {kPieceAnswer, "Transferred data size = 0 / 100"}, {kPieceAnswer, "Transferred data size = 10 / 100"}}},
        {"size 0", request(kBegin) + sizeRequest(0) + request(kPiece, piece),
         {begun, {kSizeAnswer, sizeText(0)}, {kPieceAnswer, "Transferred data size = 0 / 0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The closing begin marks the end of the case: its answer arriving right after the
        // expected ones shows that the other messages got none, without waiting for a timeout. The
        // short read below then checks that nothing follows it.
        send(c.requests + request(kBegin));
        std::vector<Answer> expected = c.expected;
        expected.push_back(begun);
        EXPECT_EQ(answers(3000ms, -1, expected.size()), expected);
        EXPECT_EQ(answers(100ms), std::vector<Answer>{});
    }

    // A message split over two receives counts once, when it is whole.
    const std::string begin = request(kBegin);
    send(begin.substr(0, 500));
    EXPECT_EQ(answers(200ms), std::vector<Answer>{});
    send(begin.substr(500));
    EXPECT_EQ(answers(3000ms, -1, 1), std::vector<Answer>{begun});
    // What a client left half sent is not taken into the next connection on its slot.
    send(begin.substr(0, 500));
    ::close(m_client);
    // The slot has to be free before connecting again, or the new client could be given another
    // one. If the 500 old bytes were kept there, the whole begin sent next would be misread.
    ASSERT_TRUE(eventually([&] { return m_server.clientCount() == 0; }));
    m_client = netclient::greetedClient(m_server);
    ASSERT_GE(m_client, 0);
    send(begin);
    EXPECT_EQ(answers(3000ms, -1, 1), std::vector<Answer>{begun});
}

} // namespace
