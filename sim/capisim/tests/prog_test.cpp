// The capisim program end to end: started on port 0 in this test's root,
// reached by the installed libcapi20 on the port it prints and steered over
// its control socket in <root>/run/.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "sim/capisim/codec.h"
#include "sim/capisim/tests/capi_client.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"

namespace {

using namespace capitest;
using namespace std::chrono_literals;

// The application's next message, of the given command and subcommand.
Bytes ExpectMessage(const Capi& capi, unsigned appl, uint8_t cmd, uint8_t sub) {
  // GetMessage gets five seconds. The command and subcommand sit at offsets 4 and 5 of the CAPI
  // header, the message number at 6 and the controller, PLCI or NCCI at 8; the tests below read
  // the same offsets.
  Bytes m = GetMessage(capi, appl, 5000ms);
  EXPECT_GE(m.size(), 12u);
  if (m.size() < 12) return Bytes(64, 0);  // the failure is recorded; nothing reads past it
  // Comparing names rather than raw bytes makes a mismatch readable in the failure output. A wrong
  // message is still returned, so the caller goes on with it.
  EXPECT_EQ(capisim::CommandName(m[4], m[5]), capisim::CommandName(cmd, sub));
  return m;
}

// The installed library loaded and steered to the program on the port it
// printed first.
bool SteerCapi(zt::Child& child, Capi* capi, std::string* why) {
  // This takes the program's first line off its output, so a caller must not have read it already.
  const std::string first = zt::ReadLine(child.outFd);
  // rfind with position 0 matches only at the start of the line. The comma expression stores the
  // reason in *why and then returns false.
  if (first.rfind("port ", 0) != 0) return *why = "first line: " + first, false;
  if (!LoadCapi(capi, why)) return false;
  char driver[] = "rcapi", host[] = "127.0.0.1";
  capi->setDriver(driver);
  capi->setHost(host);
  // Skips the five characters of "port ", so "port 40123" gives 40123.
  capi->setPort(std::stoi(first.substr(5)));
  capi->setTrace(0);
  return true;
}

// Plays both ends of the calls: the control socket acts for the network and the library for the
// answering application. Each step waits for the message or event of the one before, so the order
// of the calls matters. The first call carries raw data and audio, the second is placed by
// capiring, and SIGTERM ends the program.
TEST(CapisimProgram, CallThroughLibraryAndControlSocket) {
  zt::Child child = zt::Spawn({zt::BinDir() + "/capisim", "--port", "0", "--controllers", "2"});
  const std::string first = zt::ReadLine(child.outFd);
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const int port = std::stoi(first.substr(5));
  ASSERT_GT(port, 0);

  SimLineDriver control;
  ASSERT_TRUE(control.Connect(zt::Root() + "/run/capisim.sock"));
  // No application has registered or sent a listen request yet, so the ring is refused. The same
  // command succeeds further down once the listen is confirmed.
  EXPECT_EQ(control.Command("ring speech 0301234 4711"), "err nobody listens or no free channel");
  EXPECT_EQ(control.Command("ring telex 1 2"), "err type");

  Capi capi;
  std::string why;
  ASSERT_TRUE(LoadCapi(&capi, &why)) << why;
  char driver[] = "rcapi", host[] = "127.0.0.1";
  capi.setDriver(driver);
  capi.setHost(host);
  capi.setPort(port);
  capi.setTrace(0);
  ASSERT_EQ(capi.isinstalled(), 0u);
  unsigned char profile[64] = {};
  ASSERT_EQ(capi.profile(0, profile), 0u);
  // For controller 0 the profile begins with the number of controllers, low byte first.
  EXPECT_EQ(profile[0], 2) << "controllers from the arguments";
  unsigned appl = 0;
  // Up to 2 connections, 7 unacknowledged data blocks and 2048 bytes in a block.
  ASSERT_EQ(capi.reg(2, 7, 2048, &appl), 0u);

  auto expect = [&](uint8_t cmd, uint8_t sub) { return ExpectMessage(capi, appl, cmd, sub); };
  Bytes listen;
  // Controller 1, no info mask, CIP mask 1 for any service, and no second CIP mask. The two zero
  // bytes that follow are empty calling number and subaddress structures.
  for (uint32_t v : {1u, 0u, 1u, 0u}) Put32(listen, v);
  listen.insert(listen.end(), {0, 0});
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x05, 0x80, 1, listen)), 0u);
  EXPECT_EQ(U16(expect(0x05, 0x81), 12), 0);

  const std::string ok = control.Command("ring speech 0301234 4711");
  ASSERT_EQ(ok.rfind("ok ", 0), 0u) << ok;
  // The answer is "ok " and the PLCI in decimal. Every later control command names the call by
  // that number.
  const uint32_t plci = uint32_t(std::stoul(ok.substr(3)));
  Bytes ind = expect(0x02, 0x82);
  EXPECT_EQ(U32(ind, 8), plci);
  // A response repeats the message number of its indication, read from offset 6. The final 0 of
  // ConnectResp accepts the call.
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x02, 0x83, U16(ind, 6), ConnectResp(plci, 0))), 0u);
  EXPECT_EQ(control.WaitEvent("answered", 5000), (std::vector<std::string>{"answered", std::to_string(plci)}));
  Bytes active = expect(0x03, 0x82);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci))), 0u);

  // The network brings up B3 this time.
  EXPECT_EQ(control.Command("b3 " + std::to_string(plci)), "ok");
  Bytes b3 = expect(0x82, 0x82);
  // Data and B3 messages are addressed by this NCCI, while the control commands keep using the
  // PLCI.
  const uint32_t ncci = U32(b3, 8);
  Bytes b3resp = Ident(ncci);
  // A 16-bit reject value of 0 accepts the connection; the single zero byte after it is an empty
  // NCPI.
  Put16(b3resp, 0);
  b3resp.push_back(0);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp)), 0u);
  Bytes b3active = expect(0x83, 0x82);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci))), 0u);
  EXPECT_EQ(control.WaitEvent("b3-up", 5000).size(), 2u);

  // A file sent as two blocks (160 + 40 bytes) reaches the client unchanged.
  Bytes line(200);
  // 13 is odd, so the 200 values modulo 256 are all different (index 20 gives 260, stored as 4). A
  // lost, repeated or swapped block therefore shows up in the comparison.
  for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(i * 13);
  const std::string in = zt::Root() + "/line.raw";
  zt::WriteFile(in, std::string(line.begin(), line.end()));
  // "data" answers with the number of blocks, whereas "play" below answers with the number of
  // samples.
  EXPECT_EQ(control.Command("data " + std::to_string(plci) + " " + in), "ok 2");
  Bytes got;
  for (int block = 0; block < 2; ++block) {
    Bytes d = expect(0x86, 0x82);
    // The payload starts at 30: 8 bytes of header, 4 of NCCI, 4 of data pointer, 2 each of length,
    // handle and flags, and 8 of 64-bit pointer.
    got.insert(got.end(), d.begin() + 30, d.end());
    // Each data indication is answered, since unanswered blocks count against the 7 agreed at
    // registration.
    ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x86, 0x83, U16(d, 6), DataB3Resp(d))), 0u);
  }
  EXPECT_EQ(got, line);

  // What the client sends is saved by "played".
  Bytes audio(100, 0x5A);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x86, 0x80, 5, DataB3Req(ncci, 9, audio)), audio.size()), 0u);
  // In a data confirmation the data handle takes offset 12, so the info value is at 14 and not at
  // 12 as in the listen confirmation.
  EXPECT_EQ(U16(expect(0x86, 0x81), 14), 0);
  const std::string out = zt::Root() + "/played.raw";
  EXPECT_EQ(control.Command("played " + std::to_string(plci) + " " + out), "ok 100");
  EXPECT_EQ(zt::ReadFile(out), std::string(audio.begin(), audio.end()));

  // A WAV file reaches the client as bit-reversed A-law in 160-byte blocks;
  // what the client played comes back as a WAV of as many samples.
  const std::string wav = zt::Root() + "/tone.wav";
  // 0.05 seconds at 8000 samples a second make 400 samples, which is 800 bytes of PCM.
  ASSERT_EQ(zt::Shell("sox -n -r 8000 -c 1 -b 16 -e signed-integer " + wav + " synth 0.05 sine 440"), 0);
  int64_t offset = 0, length = 0;
  ASSERT_EQ(WavReadHeader(wav.c_str(), &offset, &length), AUDIO_FORMAT_PCM16_8K);
  const std::string pcm = zt::ReadFile(wav).substr(size_t(offset), size_t(length));
  Bytes expected;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // WAV samples are little-endian: 0x34 0x12 becomes 0x1234. Without the uint8_t casts a
    // negative char would be sign-extended and overwrite the high byte.
    const int16_t sample = int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8);
    expected.push_back(WavReverseBits(G711LinearToAlaw(sample)));
  }
  ASSERT_EQ(expected.size(), 400u);
  EXPECT_EQ(control.Command("play " + std::to_string(plci) + " " + wav), "ok 400");
  Bytes heard;
  // Collects until the length fits, without relying on how the blocks are cut. A message with no
  // payload ends the loop, as it would add nothing.
  while (heard.size() < expected.size()) {
    Bytes d = expect(0x86, 0x82);
    if (d.size() <= 30) break;
    // The block's data length is at offset 16.
    EXPECT_LE(U16(d, 16), 160);
    heard.insert(heard.end(), d.begin() + 30, d.end());
    ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x86, 0x83, U16(d, 6), DataB3Resp(d))), 0u);
  }
  EXPECT_EQ(heard, expected);
  const std::string recorded = zt::Root() + "/recorded.wav";
  // These are the 100 bytes the client sent earlier, one A-law byte to a sample. "played" has
  // already saved them once and did not use them up.
  EXPECT_EQ(control.Command("record " + std::to_string(plci) + " " + recorded), "ok 100");
  std::string soxi;
  EXPECT_EQ(zt::Shell("soxi -s " + recorded, &soxi), 0);
  EXPECT_EQ(soxi, "100\n");
  EXPECT_EQ(zt::Shell("soxi -r " + recorded, &soxi), 0);
  EXPECT_EQ(soxi, "8000\n");

  // Clearing runs from the inside out: the B3 connection is taken down and answered first, then
  // the call itself, which carries the given reason.
  EXPECT_EQ(control.Command("hangup " + std::to_string(plci) + " 0x3490"), "ok");
  Bytes db3 = expect(0x84, 0x82);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci))), 0u);
  Bytes disc = expect(0x04, 0x82);
  EXPECT_EQ(U16(disc, 12), 0x3490);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci))), 0u);
  // The event gives the reason in decimal, so 0x3490 appears as 13456.
  EXPECT_EQ(control.WaitEvent("cleared", 5000),
            (std::vector<std::string>{"cleared", std::to_string(plci), std::to_string(0x3490)}));
  // The last response has gone through the engine once "pending" says 0.
  std::string pending;
  // Polls up to 100 times, 20 ms apart. The assignment inside the condition keeps the last answer
  // for the check below.
  for (int i = 0; i < 100 && (pending = control.Command("pending")) != "ok 0"; ++i) usleep(20000);
  EXPECT_EQ(pending, "ok 0");
  EXPECT_EQ(control.Command("errors"), "ok 0");

  // capiring rings, sees the answer, hangs up at the end of its input and
  // names the WAV of what the box played.
  zt::Child ring = zt::Spawn({"/bin/sh", "-c", "cd '" + zt::Root() + "' && exec '" + zt::BinDir() +
                                                   "/capiring' 0301 0123"});
  // The same registered application takes this call too; its listen request is still in force.
  Bytes ringInd = expect(0x02, 0x82);
  const uint32_t ringPlci = U32(ringInd, 8);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x02, 0x83, U16(ringInd, 6), ConnectResp(ringPlci, 0))), 0u);
  Bytes ringActive = expect(0x03, 0x82);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x03, 0x83, U16(ringActive, 6), Ident(ringPlci))), 0u);
  // capiring opens the caller's B-channel connection once answered; the
  // box takes it and answers what comes until the clearing.
  Bytes ringDisc;
  // The kind and number of messages before the clearing are left open, up to eight. The loop stops
  // at the disconnect indication, which is answered after it.
  for (int i = 0; i < 8 && ringDisc.empty(); ++i) {
    Bytes m = GetMessage(capi, appl, 5000ms);
    ASSERT_GE(m.size(), 12u);
    // Echoes the address the message came with, be it a PLCI or an NCCI.
    Bytes resp = Ident(U32(m, 8));
    if (m[4] == 0x04 && m[5] == 0x82) {
      ringDisc = m;
    } else if (m[4] == 0x82 && m[5] == 0x82) {
      Put16(resp, 0);
      resp.push_back(0);
      ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x82, 0x83, U16(m, 6), resp)), 0u);
    } else if (m[5] == 0x82) {
      // Other indications are answered with their own command and the bare address. Confirmations,
      // subcommand 0x81, get no response.
      ASSERT_EQ(PutMessage(capi, appl, Msg(appl, m[4], 0x83, U16(m, 6), resp)), 0u);
    }
  }
  ASSERT_FALSE(ringDisc.empty());
  EXPECT_EQ(U32(ringDisc, 8), ringPlci);
  ASSERT_EQ(PutMessage(capi, appl, Msg(appl, 0x04, 0x83, U16(ringDisc, 6), Ident(ringPlci))), 0u);
  zt::RunResult ringResult = ring.Wait(20000);
  EXPECT_EQ(ringResult.exitCode, 0) << ringResult.output;
  // The box sent no data in this call, hence 0 samples; the file must exist all the same. It is
  // looked for in the test root because the shell changed there before starting capiring.
  const std::string named = "capiring-" + std::to_string(ringPlci) + ".wav (0 samples)";
  EXPECT_NE(ringResult.output.find("answered " + std::to_string(ringPlci)), std::string::npos) << ringResult.output;
  EXPECT_NE(ringResult.output.find(named), std::string::npos) << ringResult.output;
  EXPECT_TRUE(zt::FileExists(zt::Root() + "/capiring-" + std::to_string(ringPlci) + ".wav"));
  EXPECT_EQ(capi.release(appl), 0u);

  // SIGTERM must lead to an orderly end: exit code 0 and the control socket's file removed.
  child.Kill(SIGTERM);
  zt::RunResult r = child.Wait(10000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(zt::FileExists(zt::Root() + "/run/capisim.sock"));
}

// A speech call turns to fax on the control socket's "fax"; what the client
// sends on the fax connection comes back whole from "faxsave".
TEST(CapisimProgram, FaxThroughControlSocket) {
  zt::Child child = zt::Spawn({zt::BinDir() + "/capisim", "--port", "0"});
  SimLineDriver control;
  Capi capi;
  std::string why;
  // SteerCapi reads the port line first, so the program is already running when the control socket
  // is connected.
  ASSERT_TRUE(SteerCapi(child, &capi, &why)) << why;
  ASSERT_TRUE(control.Connect(zt::Root() + "/run/capisim.sock"));
  unsigned appl = 0;
  ASSERT_EQ(capi.reg(2, 7, 2048, &appl), 0u);
  auto expect = [&](uint8_t cmd, uint8_t sub) { return ExpectMessage(capi, appl, cmd, sub); };
  // A failed ASSERT here returns from the lambda only; the test itself goes on to its next step.
  auto put = [&](const Bytes& m, size_t payload = 0) { ASSERT_EQ(PutMessage(capi, appl, m, payload), 0u); };
  Bytes listen;
  for (uint32_t v : {1u, 0u, 1u, 0u}) Put32(listen, v);
  listen.insert(listen.end(), {0, 0});
  put(Msg(appl, 0x05, 0x80, 1, listen));
  expect(0x05, 0x81);

  const std::string ok = control.Command("ring speech 0301234 4711");
  ASSERT_EQ(ok.rfind("ok ", 0), 0u) << ok;
  const uint32_t plci = uint32_t(std::stoul(ok.substr(3)));
  const std::string p = std::to_string(plci);
  Bytes ind = expect(0x02, 0x82);
  put(Msg(appl, 0x02, 0x83, U16(ind, 6), ConnectResp(plci, 0)));
  Bytes active = expect(0x03, 0x82);
  put(Msg(appl, 0x03, 0x83, U16(active, 6), Ident(plci)));
  EXPECT_EQ(control.Command("b3 " + p), "ok");
  Bytes b3 = expect(0x82, 0x82);
  const uint32_t ncci = U32(b3, 8);
  // Kept for reuse: the fax connection later is accepted with this same response, which relies on
  // it getting the same NCCI.
  Bytes b3resp = Ident(ncci);
  b3resp.insert(b3resp.end(), {0, 0, 0});
  put(Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp));
  Bytes b3active = expect(0x83, 0x82);
  put(Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));

  // Three refused commands that must leave the speech call as it was: a missing file, a station id
  // of 21 characters, and a reason that does not fit in 16 bits.
  EXPECT_EQ(control.Command("fax " + p + " " + zt::Root() + "/none.sff"), "err file");
  EXPECT_EQ(control.Command("fax " + p + " - " + std::string(21, 'A')), "err station id longer than 20 characters");
  EXPECT_EQ(control.Command("fax " + p + " - reason=0x1FFFF ZUVA REMOTE"), "err reason");
  // The station id is the rest of the line, space included, as the check on the fax connection's
  // NCPI shows.
  EXPECT_EQ(control.Command("fax " + p + " - reason=0x3315 ZUVA REMOTE"), "ok 0");
  Bytes tone = expect(0x80, 0x82);
  // The facility indication ends with the detected DTMF character; CAPI uses X for the calling fax
  // tone.
  EXPECT_EQ(tone.back(), 'X');
  Bytes fresp = Ident(ncci);
  // Facility selector 1 (DTMF) as a 16-bit value, then an empty parameter structure.
  fresp.insert(fresp.end(), {1, 0, 0});
  put(Msg(appl, 0x80, 0x83, U16(tone, 6), fresp));
  Bytes empty = Ident(ncci);
  empty.push_back(0);
  // The speech B3 connection has to be down before the B protocol can be changed, so the
  // confirmation and the indication are both taken before the select request goes out.
  put(Msg(appl, 0x84, 0x80, 2, empty));
  expect(0x84, 0x81);
  Bytes db3 = expect(0x84, 0x82);
  put(Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  Bytes select = Ident(plci);
  const Bytes bp = FaxBProtocol(4, "ZUVA");
  select.insert(select.end(), bp.begin(), bp.end());
  put(Msg(appl, 0x41, 0x80, 3, select));
  EXPECT_EQ(U16(expect(0x41, 0x81), 12), 0);
  // No control command asks for this connection: the simulated network opens it by itself once the
  // fax protocol is selected.
  b3 = expect(0x82, 0x82);
  const std::string id = "ZUVA REMOTE";
  // The station id given with "fax" closes the message, so its last 11 bytes are compared.
  EXPECT_EQ(Bytes(b3.end() - long(id.size()), b3.end()), Bytes(id.begin(), id.end()));
  put(Msg(appl, 0x82, 0x83, U16(b3, 6), b3resp));
  b3active = expect(0x83, 0x82);
  put(Msg(appl, 0x83, 0x83, U16(b3active, 6), Ident(ncci)));

  const Bytes sff = Sff(1, 2500);
  // Blocks are at most the 2048 bytes registered: 2500 bytes go as 2048 and 452. Waiting for each
  // confirmation keeps one request open at a time.
  for (size_t at = 0; at < sff.size(); at += 2048) {
    const Bytes block(sff.begin() + long(at), sff.begin() + long(std::min(at + 2048, sff.size())));
    put(Msg(appl, 0x86, 0x80, uint16_t(10 + at), DataB3Req(ncci, uint16_t(at), block)), block.size());
    expect(0x86, 0x81);
  }
  put(Msg(appl, 0x84, 0x80, 4, empty));
  expect(0x84, 0x81);
  db3 = expect(0x84, 0x82);
  // The reason set in the "fax" command comes back here, and again in the "fax-end" event as
  // decimal 13077.
  EXPECT_EQ(U16(db3, 12), 0x3315) << "B3 reason";
  put(Msg(appl, 0x84, 0x83, U16(db3, 6), Ident(ncci)));
  // The station ends with the reason it was given.
  EXPECT_EQ(control.WaitEvent("fax-end", 5000), (std::vector<std::string>{"fax-end", p, std::to_string(0x3315)}));
  const std::string saved = zt::Root() + "/received.sff";
  EXPECT_EQ(control.Command("faxsave " + p + " " + saved), "ok 2500");
  EXPECT_EQ(zt::ReadFile(saved), std::string(sff.begin(), sff.end()));

  // No reason is given this time, so only the number of fields in "cleared" is checked, not the
  // value.
  EXPECT_EQ(control.Command("hangup " + p), "ok");
  Bytes disc = expect(0x04, 0x82);
  put(Msg(appl, 0x04, 0x83, U16(disc, 6), Ident(plci)));
  EXPECT_EQ(control.WaitEvent("cleared", 5000).size(), 3u);
  std::string pending;
  for (int i = 0; i < 100 && (pending = control.Command("pending")) != "ok 0"; ++i) usleep(20000);
  EXPECT_EQ(pending, "ok 0");
  EXPECT_EQ(control.Command("errors"), "ok 0");
  EXPECT_EQ(capi.release(appl), 0u);
  child.Kill(SIGTERM);
  EXPECT_EQ(child.Wait(10000).exitCode, 0);
}

// First runs the program with argument lists it must refuse, then once with two controllers
// described separately, and reads each description back through the library.
TEST(CapisimProgram, ControllersDescribedOneByOne) {
  // Arguments that are refused with the usage.
  const std::vector<std::vector<std::string>> bad = {
      {"--controller", "channels=31"},
      {"--controller", "colour=blue"},
      {"--controller", "options"},
      {"--controller", "version=2"},
      {"--controllers", "2", "--controller", "channels=2"},
  };
  // Each list must end the program with exit code 2. 31 channels are refused where 30 are accepted
  // below, and --controllers cannot be combined with --controller.
  for (const auto& args : bad) {
    std::vector<std::string> argv{zt::BinDir() + "/capisim", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    zt::RunResult r = zt::Spawn(argv).Wait(10000);
    EXPECT_EQ(r.exitCode, 2) << args.back() << ": " << r.output;
  }

  // Each --controller adds one controller, numbered from 1 in the order given.
  zt::Child child = zt::Spawn({zt::BinDir() + "/capisim", "--port", "0", "--controller",
                               "channels=30,options=0x99,b1=0x13,b3=0x31,manufacturer=TE-SYSTEMS GmbH",
                               "--controller", "profile=0x1101,manufacturer=LANCOM Systems GmbH,version=3.1,serial=42"});
  Capi capi;
  std::string why;
  ASSERT_TRUE(SteerCapi(child, &capi, &why)) << why;
  unsigned char buf[64] = {};
  ASSERT_EQ(capi.profile(0, buf), 0u);
  EXPECT_EQ(buf[0], 2);
  ASSERT_EQ(capi.profile(1, buf), 0u);
  // Twenty bytes reach the end of the B3 mask: controller count at 0, B channels at 2, options at
  // 4, then B1, B2 and B3 at 8, 12 and 16.
  const Bytes p(buf, buf + 20);
  EXPECT_EQ(U16(p, 2), 30) << "B channels";
  EXPECT_EQ(U32(p, 4), 0x99u) << "global options";
  EXPECT_EQ(U32(p, 8), 0x13u) << "B1";
  // The arguments name no b2 value for this controller.
  EXPECT_EQ(U32(p, 12), 0x03u) << "B2 as by default";
  EXPECT_EQ(U32(p, 16), 0x31u) << "B3";
  // The profile value given for controller 2 is the error code its profile call returns.
  // Manufacturer, version and serial number still answer.
  EXPECT_EQ(capi.profile(2, buf), 0x1101u) << "a profile that cannot be read";
  unsigned char text[64] = {};
  ASSERT_NE(capi.manufacturer(1, text), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "TE-SYSTEMS GmbH");
  ASSERT_NE(capi.manufacturer(2, text), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "LANCOM Systems GmbH");
  unsigned char version[16] = {};
  ASSERT_NE(capi.version(2, version), nullptr);
  const Bytes v(version, version + 16);
  // "3.1" arrives as two 32-bit words, 3 and then 1.
  EXPECT_EQ(U32(v, 0), 3u);
  EXPECT_EQ(U32(v, 4), 1u);
  unsigned char serial[8] = {};
  ASSERT_NE(capi.serial(2, serial), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(serial), "42");
  child.Kill(SIGTERM);
  EXPECT_EQ(child.Wait(10000).exitCode, 0);
}

}  // namespace
