// The plug-in scan, the binding of the audio adapter and the recognizer, and
// the binding of dialog modules for admission and the dialog thread, all on
// fixture plug-ins copied into a tree of this test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/profile.h"
#include "server/dialoglist.h"
#include "server/plugins.h"
#include "audio/tts.h"
#include "testsupport/testsupport.h"

namespace {

// Runs the plug-in code against real shared libraries. The suite copies fixture libraries into one
// tree a single time; the tests then scan that tree or name one of its files in the profile, load
// it, and check the return value together with the log. The log is searched as a whole, whichever
// test wrote the line. Scan lists and bound adapters outlive a single call, so a successful load
// is paired with an unload before the next adapter is tried. The module tests need no scan: they
// put the library's path into a context of their own.
std::string LogText() { return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/plugins_test.log"); }
bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

std::string Tree() { return zt::Root() + "/tree"; }

// Copies a library to a path below the tree and creates the folders on the way. A bare name such
// as "fx_module" is taken from the .fixtures folder with ".so" added; a name with a slash is used
// as the source path itself. A failed ASSERT leaves this helper but not its caller, which goes on
// with the next step.
void Place(const std::string& fixture, const std::string& target) {
  std::string to = Tree() + "/" + target;
  std::string from = fixture.find('/') == std::string::npos
                         ? zt::BinDir() + "/.fixtures/" + fixture + ".so"
                         : fixture;
  ASSERT_EQ(zt::Shell("mkdir -p '" + to.substr(0, to.rfind('/')) + "' && cp '" + from + "' '" + to + "'"),
            0);
}

// The tree is built once, before the first test of the suite, and shared by them. A file added by
// one test is seen by later scans of the whole tree, which is why the text-to-speech copies go
// into a subfolder that is scanned alone.
class Plugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Place("fx_module", "a_module.zbd");
    Place("fx_module_twin", "b/twin.zbd");              // same display name, found second
    Place("fx_module_nostart", "nested/deeper/nostart.zbd");
    Place("fx_module_nostart", "Upper.ZBD");            // extensions ignore case
    Place("fx_module_internal", ".hidden/hidden.zbd");  // dot-folders are not entered
    Place("fx_adapter", ".hidden/hidden.zba");
    Place("fx_adapter", "adapters/line.zba");
    Place("fx_adapter_nocallback", "adapters/nocb.zba");
    Place("fx_adapter_old", "adapters/old.zba");
    Place("fx_adapter_noversion", "adapters/unversioned.zba");
    Place("fx_adapter_kind9", "adapters/kind9.zba");    // a kind outside 0 to 6
    Place("fx_recognizer", "adapters/rec.zba");
    Place(zt::BinDir() + "/simline.zba", "adapters/sim.zba");
    zt::WriteFile(Tree() + "/notes.txt", "not a plug-in");
    // The extension is that of a module, but the file cannot be loaded, so it must not appear in
    // the module lists expected below.
    zt::WriteFile(Tree() + "/broken.zbd", "not a library either");
    // A link back to the top: followed, it would loop.
    ASSERT_EQ(symlink(Tree().c_str(), (Tree() + "/loop").c_str()), 0);
    std::string profile = zt::Root() + "/zuva.zbp";
    zt::WriteFile(profile, "[main]\r\n");
    // Sets the file that the tests' ProfileSetString calls and the loaders work on, so each test
    // can choose its adapter through the "dll" keys.
    ProfileSetFileName(profile.c_str());
  }
};

std::vector<std::string> Names(int kind) {
  std::vector<std::string> out;
  for (int i = 0; i < AdapterScanCount(kind); i++) out.emplace_back(AdapterScanName(kind, i));
  return out;
}

// Cuts the tree's path and the slash after it, so the expected lists hold short relative paths
// that do not depend on where the test root lies.
std::vector<std::string> Paths(int kind) {
  std::vector<std::string> out;
  for (int i = 0; i < AdapterScanCount(kind); i++)
    out.emplace_back(std::string(AdapterScanPath(kind, i)).substr(Tree().size() + 1));
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(Plugins, ScanFindsPluginsByExtensionAndKind) {
  AdapterScanFolder(Tree().c_str());
  // The order is part of the expectation: paths sort by byte value, so "Upper.ZBD" comes before
  // "a_module.zbd". Rules bind to the first module of a name, so a change of order could change
  // which library a rule runs.
  EXPECT_EQ(Names(PLUGIN_KIND_MODULE),
            (Strings{"Fixture No Start", "Fixture Voicemail", "Fixture Voicemail", "Fixture No Start"}));
  EXPECT_EQ(Paths(PLUGIN_KIND_MODULE),
            (Strings{"Upper.ZBD", "a_module.zbd", "b/twin.zbd", "nested/deeper/nostart.zbd"}));
  // The scan lists by kind and does not judge whether an adapter can be used: the old one and the
  // one without a callback function are listed here although AudioAdapterLoad refuses both.
  EXPECT_EQ(Names(PLUGIN_KIND_AUDIO), (Strings{"Fixture Line", "Fixture Line Without Callback",
                                               "Fixture Line Old", "Simulated Line",
                                               "Fixture Line Unversioned"}));
  EXPECT_EQ(Paths(PLUGIN_KIND_RECOGNIZER), (Strings{"adapters/rec.zba"}));
  // The kind9 fixture must not turn up under another kind, and asking for a kind outside the range
  // gives a count of 0.
  for (int kind = 3; kind < PLUGIN_KINDS; kind++) EXPECT_EQ(AdapterScanCount(kind), 0) << kind;
  EXPECT_EQ(AdapterScanCount(9), 0);
  EXPECT_EQ(AdapterScanName(0, 4), nullptr);

  // Rules bind to the first module of their name, compared exactly.
  DialogRule rule{};
  strcpy(rule.name, "Fixture Voicemail");
  ASSERT_NE(DialogModulePath(&rule), nullptr);
  EXPECT_EQ(std::string(DialogModulePath(&rule)), Tree() + "/a_module.zbd");
  strcpy(rule.name, "fixture voicemail");
  EXPECT_EQ(DialogModulePath(&rule), nullptr);
  EXPECT_EQ(DialogModulePath(nullptr), nullptr);

  uint32_t flags = 0;
  // Eight bytes hold seven characters and the terminator, which is exactly "Fixture"; the rest of
  // the display name is dropped.
  char name[8];
  EXPECT_STREQ(DialogModuleGetInfo((Tree() + "/b/twin.zbd").c_str(), name, sizeof name, &flags),
               "Fixture");  // cut to the buffer
  EXPECT_EQ(flags, 0x80200u);
  EXPECT_EQ(DialogModuleGetInfo((Tree() + "/notes.txt").c_str(), nullptr, 0, &flags), nullptr);

  // A repeated scan starts from empty lists.
  AdapterScanFolder((Tree() + "/nested").c_str());
  EXPECT_EQ(Paths(PLUGIN_KIND_MODULE), (Strings{"nested/deeper/nostart.zbd"}));
  EXPECT_EQ(AdapterScanCount(PLUGIN_KIND_AUDIO), 0);
  AdapterScanFolder("");
}

TEST_F(Plugins, AudioAdapterBinding) {
  // Each case names an adapter, the expected result and log lines that must appear. The failures
  // cover the steps of a load: no setting, no file, wrong version, a function not exported and a
  // file that is no library. An adapter that states no version is accepted.
  struct {
    const char* dll;  // "" none; relative to the tree
    int want;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 0, {"AUDIO error: adapter not specified in config file"}},
      {"adapters/gone.zba", 0,
       {"AUDIO adapter <" + Tree() + "/adapters/gone.zba>",
        "AUDIO error: adapter not found: <" + Tree() + "/adapters/gone.zba>"}},
      {"adapters/old.zba", 0, {"AUDIO error: product version is 3.0, but adapter version is 2.9"}},
      {"adapters/nocb.zba", 0, {"AUDIO error: function <AudioSetCallback> not found"}},
      {"notes.txt", 0, {"AUDIO error loading adapter <" + Tree() + "/notes.txt>"}},
      {"adapters/unversioned.zba", 1, {"AUDIO adapter <" + Tree() + "/adapters/unversioned.zba>"}},
  };
  for (auto& c : cases) {
    // The empty case has to stay empty; with the tree's path in front it would name a folder and
    // test a different error.
    std::string dll = *c.dll ? Tree() + "/" + c.dll : "";
    ProfileSetString("audio", "dll", dll.c_str());
    EXPECT_EQ(AudioAdapterLoad(), c.want) << c.dll;
    for (auto& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
    // A refused adapter must leave nothing bound, so callers can take a null result as "no audio".
    EXPECT_EQ(AudioAdapterGet() != nullptr, c.want == 1) << c.dll;
    if (c.want) {
      EXPECT_EQ(AudioAdapterLoad(), 1);  // bound once
      AudioAdapterUnload();
    }
  }
  EXPECT_FALSE(Logged("function <AudioGetState> not found"));

  // The simulated line from the program folder: logged relative to it, bound
  // in table order, opened after its callback, closed by the unload.
  std::string sim = zt::BinDir() + "/simline.zba";
  // Our own reference keeps the library mapped across the unload, so the
  // second open below shows that the unload closed it (a library still open
  // answers -1).
  void* keep = dlopen(sim.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr);
  ProfileSetString("audio", "dll", sim.c_str());
  ASSERT_EQ(AudioAdapterLoad(), 1);
  EXPECT_TRUE(Logged("AUDIO adapter <simline.zba>"));
  const AudioAdapter* a = AudioAdapterGet();
  ASSERT_NE(a, nullptr);
  // The table can be called as soon as the adapter is bound, but the line reports that it is not
  // active until AudioOpen has run; after that the same call gives the idle state.
  EXPECT_EQ(a->AudioGetState(0), AUDIO_ERR_NOT_ACTIVE);
  EXPECT_EQ(a->AudioSetCallback([](int, int, int, int, const void*) { return 0; }), 0);
  ASSERT_EQ(a->AudioOpen(), 0);
  EXPECT_EQ(a->AudioGetState(0), AUDIO_STATE_IDLE);
  EXPECT_STREQ(a->AudioGetVerboseInfo(-3), "No suitable resource found");
  AudioAdapterUnload();
  EXPECT_EQ(AudioAdapterGet(), nullptr);
  ASSERT_EQ(AudioAdapterLoad(), 1);
  EXPECT_EQ(AudioAdapterGet()->AudioOpen(), 0);  // closed by the unload
  AudioAdapterUnload();
  dlclose(keep);  // unmapped: its copy of the common library leaves nothing behind
}

TEST_F(Plugins, RecognizerBinding) {
  ProfileSetString("recog", "dll", "");
  EXPECT_EQ(RecAdapterLoad(), 0);
  EXPECT_TRUE(Logged("SR: adapter not specified in config file"));
  ProfileSetString("recog", "dll", (Tree() + "/adapters/none.zba").c_str());
  EXPECT_EQ(RecAdapterLoad(), 0);
  EXPECT_TRUE(Logged("SR error: adapter not found: <" + Tree() + "/adapters/none.zba>"));
  ProfileSetString("recog", "dll", (Tree() + "/adapters/old.zba").c_str());
  EXPECT_EQ(RecAdapterLoad(), 0);
  EXPECT_TRUE(Logged("SR error: product version is 3.0, but adapter version is 2.9"));
  // An audio adapter named as recognizer passes the version check and fails at the first
  // recognizer function it lacks, so the kind of a library is found out through its exports.
  ProfileSetString("recog", "dll", (Tree() + "/adapters/line.zba").c_str());
  EXPECT_EQ(RecAdapterLoad(), 0);
  EXPECT_TRUE(Logged("SR error: function <RecInit> not found"));
  EXPECT_EQ(RecAdapterGet(), nullptr);

  // The recognizer fixture binds all 19 and answers through the table.
  ProfileSetString("recog", "dll", (Tree() + "/adapters/rec.zba").c_str());
  ASSERT_EQ(RecAdapterLoad(), 1);
  EXPECT_TRUE(Logged("SR adapter <" + Tree() + "/adapters/rec.zba>"));
  const RecAdapter* r = RecAdapterGet();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RecGetFreeHandles(), 2);
  // The calls follow the order a dialog would need: take a handle, give it a rule, start it, read
  // the result, close it. The fixture hands back the rule's text as utterance, so "ja" coming out
  // shows that the calls reached the same handle.
  int h = r->RecGetHandle();
  ASSERT_GE(h, 0);
  EXPECT_EQ(r->RecSetRule(h, "ja"), 1);
  EXPECT_EQ(r->RecStart(h), 1);
  EXPECT_EQ(r->RecGetState(h), 2);
  EXPECT_STREQ(r->RecGetUtterance(h, 0), "ja");
  EXPECT_EQ(r->RecCloseHandle(h), 1);
  RecAdapterUnload();
  EXPECT_EQ(RecAdapterGet(), nullptr);

  // A recognizer that is not usable binds but reports it.
  setenv("FIXTURE_REC_UNUSABLE", "1", 1);
  EXPECT_EQ(RecAdapterLoad(), 0);
  unsetenv("FIXTURE_REC_UNUSABLE");
  // The load returned 0 but the library was bound all the same, so it still has to be released.
  RecAdapterUnload();
}

// Codes that follow the last known one of a group, -10 after -9 and -109 after -108, and positive
// codes get the general text instead of a neighbour's.
TEST_F(Plugins, ServerTextsOfAdapterResults) {
  struct {
    int code;
    const char* text;
  } cases[] = {{0, "no error"}, {-5, "wrong parameter"}, {-9, "file read or write error"},
               {-10, "unknown error"}, {-20, "CAPI DLL not found"}, {-23, "wrong CAPI version"},
               {-100, "call error"}, {-103, "no answer/timeout"}, {-108, "not connected"},
               {-109, "unknown error"}, {5, "unknown error"}};
  for (auto& c : cases) EXPECT_STREQ(AudioErrorText(c.code), c.text) << c.code;
}

TEST_F(Plugins, TextToSpeechSetup) {
  std::string fake = zt::BinDir() + "/../testplugins/ttsfake_good.zba";
  Place(fake, "tts/a/first.zba");
  Place(fake, "tts/b/second.zba");  // the same display name: replaces the first
  Place("fx_adapter", "tts/line.zba");
  // TtsSetup takes its adapters from the scan lists, so the scan has to come first. It lists both
  // copies; the setup then keeps one adapter for the shared display name.
  AdapterScanFolder((Tree() + "/tts").c_str());
  ASSERT_EQ(AdapterScanCount(PLUGIN_KIND_TTS), 2);
  std::string cache = zt::Root() + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  ProfileSetString("tts", "pcm_dynamic", cache.c_str());
  ProfileSetString("tts", "pcm_static", "");
  ProfileSetString("tts", "pcm_record", (zt::Root() + "/nowhere").c_str());

  ASSERT_EQ(TtsSetup(), 1);
  // The configured path has no slash at its end and the returned one does, so a file name can be
  // appended directly. A path that is not set or does not exist gives an empty string, and so does
  // index 3, for which nothing was configured.
  EXPECT_EQ(std::string(TtsPromptFolder(0)), cache + "/");
  EXPECT_STREQ(TtsPromptFolder(1), "");
  EXPECT_STREQ(TtsPromptFolder(2), "");
  EXPECT_STREQ(TtsPromptFolder(3), "");
  EXPECT_TRUE(Logged("TTS error: pcm_static path not specified in config file"));
  EXPECT_TRUE(Logged("TTS error: pcm_record path <" + zt::Root() + "/nowhere> does not exist"));
  EXPECT_FALSE(Logged("pcm_dynamic path"));
  // The setup creates the list file in the dynamic folder, which was made empty just above.
  EXPECT_TRUE(zt::FileExists(cache + "/cache3.list"));
  ASSERT_EQ(TtsAdapterCount(), 1);
  EXPECT_STREQ(TtsAdapterAt(0)->name, "fake voice");
  EXPECT_NE(TtsAdapterAt(0)->TtsOutput, nullptr);
  EXPECT_EQ(TtsAdapterAt(1), nullptr);

  // The result counts both library files, while the number of adapters stays 1 because the second
  // replaces the first by name.
  EXPECT_EQ(TtsReloadAdapters(), 2);
  EXPECT_EQ(TtsAdapterCount(), 1);
  TtsShutdown();
  EXPECT_EQ(TtsAdapterCount(), 0);
  AdapterScanFolder("");
}


// A plug-in or adapter that somebody other than root and the server's own
// user could change (its file or a folder above it) is not loaded: the
// profile that names adapters may be writable by more people than the
// server's account. Each case gets a fresh copy in a folder of its own.
TEST_F(Plugins, PluginsOthersCanChangeAreNotLoaded) {
  // Giving files to user 65534 needs root, so the test is skipped for other users instead of
  // failing.
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root to make";
  const std::string base = zt::Root() + "/trust";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  std::string tts = zt::BinDir() + "/../testplugins/ttsfake_good.zba";
  // How a case spoils its copy: nothing, the file, or a folder above it.
  enum Spoil { kNone, kFileNobody, kFileGroupWritable, kFolderWorldWritable, kFolderNobody, kLinkToGood };
  // The reason is the text that follows the path in the log line. Logged looks for a part of the
  // log, so the last case can give just the beginning of its message.
  struct Case {
    const char* what;
    Spoil spoil;
    std::string reason;  // "" when it loads
  } cases[] = {
      {"own copy", kNone, ""},
      {"link to an own copy", kLinkToGood, ""},
      {"file of nobody", kFileNobody, ": owned by user 65534, neither by root nor by this program's user"},
      {"file writable by its group", kFileGroupWritable, ": writable by its group"},
      {"folder writable by everybody", kFolderWorldWritable, ": writable by every user"},
      {"folder of nobody", kFolderNobody, ": owned by user 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Numbered folders keep the cases apart: owners and modes changed for one do not reach the
    // next. The 0755 modes make the folders acceptable until a case spoils one.
    const std::string dir = base + "/" + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    const std::string good = dir + "/sub/good";
    ASSERT_EQ(zt::Shell("cp '" + zt::BinDir() + "/.fixtures/fx_adapter_noversion.so' '" + good + ".zba' && cp '" +
                        tts + "' '" + good + "tts.zba' && cp '" + zt::BinDir() + "/.fixtures/fx_recognizer.so' '" +
                        good + "rec.zba'"),
              0);
    std::string audio = good + ".zba", voice = good + "tts.zba", rec = good + "rec.zba";
    std::string spoiled;  // the path the reason names
    switch (c.spoil) {
      case kNone: break;
      case kLinkToGood:
        // The three paths are changed in place, so the loads below go through the links. The links
        // lie in the case's folder and their targets in sub, with both left unspoiled.
        for (std::string* p : {&audio, &voice, &rec}) {
          std::string link = dir + "/link" + std::to_string(p == &audio ? 0 : p == &voice ? 1 : 2) + ".zba";
          ASSERT_EQ(symlink(p->c_str(), link.c_str()), 0);
          *p = link;
        }
        break;
      case kFileNobody:
      case kFileGroupWritable:
        for (const std::string* p : {&audio, &voice, &rec})
          ASSERT_EQ(c.spoil == kFileNobody ? chown(p->c_str(), 65534, 65534) : chmod(p->c_str(), 0775), 0);
        // The three libraries have different paths, so this marker is replaced by the path of the
        // file being loaded when the expected line is built.
        spoiled = "<file>";
        break;
      case kFolderWorldWritable:
        ASSERT_EQ(chmod((dir + "/sub").c_str(), 0777), 0);
        spoiled = dir + "/sub";
        break;
      case kFolderNobody:
        // The folder above sub is changed, not the one that holds the files, so the check has to
        // climb further than the direct parent to refuse them.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        spoiled = dir;
        break;
    }
    // Builds the end of the refusal line. For the folder writable by everybody it is the path of
    // sub followed by ": writable by every user", the same for the three libraries; for a spoiled
    // file the path is that file's own.
    auto why = [&](const std::string& file) { return (spoiled == "<file>" ? file : spoiled) + c.reason; };
    const bool loads = c.reason.empty();

    ProfileSetString("audio", "dll", audio.c_str());
    EXPECT_EQ(AudioAdapterLoad(), loads ? 1 : 0);
    if (loads) AudioAdapterUnload();
    else EXPECT_TRUE(Logged("AUDIO error: refusing to load <" + audio + ">: " + why(audio))) << LogText();

    ProfileSetString("recog", "dll", rec.c_str());
    EXPECT_EQ(RecAdapterLoad() != 0, loads);
    if (loads) RecAdapterUnload();
    else EXPECT_TRUE(Logged("SR error: refusing to load <" + rec + ">: " + why(rec)));

    TtsAdapterInfo info{};
    EXPECT_EQ(TtsLoadAdapter(voice.c_str(), &info), loads ? 1 : 0);
    if (loads) TtsUnloadAdapter(&info);
    else EXPECT_TRUE(Logged("TTS error: refusing to load <" + voice + ">: " + why(voice)));

    // The scan lists only what it may load.
    AdapterScanFolder(dir.c_str());
    // Nothing is listed for a refused copy. In the link case the real file in sub and the link to
    // it are both found, which makes 2 for each kind.
    const int listed = !loads ? 0 : c.spoil == kLinkToGood ? 2 : 1;  // a link counts as a file
    EXPECT_EQ(AdapterScanCount(PLUGIN_KIND_AUDIO), listed);
    EXPECT_EQ(AdapterScanCount(PLUGIN_KIND_TTS), listed);
    AdapterScanFolder("");
  }
}

// The contexts come from calloc, so they have to go back through free and not through delete.
struct ContextDeleter {
  void operator()(DialogContext* c) const { free(c); }
};
// Makes a zero-filled context outside the shared list, with just the module, caller and rule name
// set. Version, size and services are left for the functions under test to fill in. snprintf cuts
// strings that are too long for a field and terminates them.
std::unique_ptr<DialogContext, ContextDeleter> NewContext(const std::string& module,
                                                          const char* caller) {
  auto* c = static_cast<DialogContext*>(calloc(1, sizeof(DialogContext)));
  snprintf(c->modulePath, sizeof c->modulePath, "%s", module.c_str());
  snprintf(c->caller, sizeof c->caller, "%s", caller);
  snprintf(c->ruleName, sizeof c->ruleName, "Fixture Voicemail");
  return std::unique_ptr<DialogContext, ContextDeleter>(c);
}

TEST_F(Plugins, ModuleAdmission) {
  // This fixture module chooses its answer by the caller's text, so one library yields the
  // different results. The twin has no such function, which is why its caller "deny" is accepted.
  std::string vm = Tree() + "/a_module.zbd";
  struct {
    std::string module;
    const char* caller;
    int want;
  } cases[] = {
      {vm, "0301234", START_ACCEPT},
      {vm, "deny", START_DENY},
      {vm, "callback", START_CALL_BACK},
      {vm, "next", START_NEXT_RULE},
      // Built for interface 24: refused like a module that cannot be loaded,
      // and the adapter's thread that asked goes on.
      {vm, "old", DIALOG_ADMIT_LOAD_FAILED},
      {Tree() + "/b/twin.zbd", "deny", START_ACCEPT},  // no StartRequest: accepted
      {Tree() + "/missing.zbd", "", DIALOG_ADMIT_LOAD_FAILED},
      {Tree() + "/notes.txt", "", DIALOG_ADMIT_LOAD_FAILED},
  };
  for (auto& c : cases) {
    auto ctx = NewContext(c.module, c.caller);
    EXPECT_EQ(DialogModuleAdmit(ctx.get()), c.want) << c.module << " " << c.caller;
    // Checked for the failing cases too: the context is initialised even when the library cannot
    // be loaded.
    EXPECT_EQ(ctx->version, DIALOG_INTERFACE_VERSION);
    EXPECT_EQ(ctx->size, DIALOG_CONTEXT_SIZE);
  }
  EXPECT_TRUE(Logged("system error: dialog struct has wrong version or size"));
}

TEST_F(Plugins, ModuleRunsInTheDialogThread) {
  auto ctx = NewContext(Tree() + "/a_module.zbd", "");
  EXPECT_EQ(DialogModuleRun(ctx.get()), 1);
  // The handle is still set after the run, so the library is not released by DialogModuleRun
  // itself.
  EXPECT_NE(ctx->moduleHandle, nullptr);
  // The module leaves "ran" in the context, which shows that its start function worked on this
  // very context and not on a copy.
  EXPECT_STREQ(ctx->resourcePath, "ran");
  // The module called DialogSay through the context's services. No such service is installed here,
  // so the call is logged under the rule's name and the run still returns 1.
  EXPECT_TRUE(Logged("dialog Fixture Voicemail: service DialogSay not available"));

  auto nostart = NewContext(Tree() + "/nested/deeper/nostart.zbd", "");
  // A library that loads but has no start function returns 0 just like one that cannot be loaded;
  // the log line tells the two apart.
  EXPECT_EQ(DialogModuleRun(nostart.get()), 0);
  EXPECT_TRUE(Logged("error: library " + Tree() + "/nested/deeper/nostart.zbd has no start function"));

  auto missing = NewContext(Tree() + "/missing.zbd", "");
  EXPECT_EQ(DialogModuleRun(missing.get()), 0);
  EXPECT_EQ(missing->moduleHandle, nullptr);
  EXPECT_TRUE(Logged("error loading library " + Tree() + "/missing.zbd"));
}

}  // namespace
