#include "vcm/PythonBridge.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vcm/CPythonScript.h"
#include "vcm/CTrace.h"

// The interpreter keeps memory until the process ends (interned strings, type caches, modules
// that survive finalization); leak checking leaves out what libpython itself allocated.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace KORVAN::VCM {
namespace {

const char kScript[] = R"(
def OnEvent(user, action):
    return "Failed"

def Lower():
    return "failed"

def Echo(text):
    return text

def Joined(a, b, c):
    return a + "|" + b + "|" + c

def Number():
    return 6 * 7

def Nothing():
    return None

def Broken():
    return 1 / 0

NotCallable = "text"

def ExtensionModule():
    import _json
    return _json.__name__
)";

class PythonBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
    ReleasePythonInstance();
    SetPythonEnabled(true);
    SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
    CTrace::SetTraceMask(traceSERVER);
    CTrace::SetDebugOutput([this](std::string_view line) { m_trace += line; });
  }
  void TearDown() override {
    ReleasePythonInstance();
    SetPythonEnabled(true);
    SetPythonLibraryNames({kPythonBridgeLibrary});
    CTrace::ResetForTesting();
  }

  // A new script running the source; null (and a failure) when there is no interpreter.
  static std::unique_ptr<CPythonScript> LoadScript(const std::string& source) {
    IPythonInstance* instance = GetPythonInstance();
    if (!instance) {
      ADD_FAILURE() << "no Python instance";
      return nullptr;
    }
    auto script = CPythonScript::Create(*instance);
    script->LoadSource(source);
    return script;
  }

  std::string m_trace;
};

TEST_F(PythonBridgeTest, SwitchedOffNothingLoadsAndNothingCountsAsTried) {
  SetPythonEnabled(false);
  EXPECT_EQ(GetPythonInstance(), nullptr);
  EXPECT_EQ(GetPythonInstance(), nullptr);
  SetPythonEnabled(true);
  EXPECT_NE(GetPythonInstance(), nullptr);
}

TEST_F(PythonBridgeTest, AFailedLoadIsNotRetriedUntilTheInstanceIsReleased) {
  SetPythonLibraryNames({"libkorvan-python-missing-1.so", "libkorvan-python-missing-2.so"});
  EXPECT_EQ(GetPythonInstance(), nullptr);
  SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
  EXPECT_EQ(GetPythonInstance(), nullptr);
  ReleasePythonInstance();
  IPythonInstance* instance = GetPythonInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(GetPythonInstance(), instance);
}

TEST_F(PythonBridgeTest, TheInterfaceComesFromTheFirstLibraryThatYieldsOne) {
  // libz loads but exports no "CreatePythonInstance".
  SetPythonLibraryNames({"libkorvan-python-missing.so", "libz.so.1", KORVAN_PYTHON_BRIDGE});
  EXPECT_NE(GetPythonInstance(), nullptr);
}

TEST_F(PythonBridgeTest, FirstCallersAtOnceAllGetTheOneInterface) {
  // Repositories open on threads of their own and each asks for the interpreter: callers that
  // come while another loads it wait for that load instead of finding nothing.
  constexpr int kCallers = 8;
  for (int round = 0; round < 3; ++round) {
    ReleasePythonInstance();
    std::barrier start(kCallers);
    std::vector<IPythonInstance*> got(kCallers, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = GetPythonInstance();
      });
    for (std::thread& caller : callers) caller.join();
    ASSERT_NE(got[0], nullptr) << round;
    for (int i = 1; i < kCallers; ++i) EXPECT_EQ(got[i], got[0]) << round << " caller " << i;
  }
}

struct CallCase {
  const char* function;
  const char* format;
  std::vector<std::string> values;
  std::string result;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.function << c.format; }

class PythonScriptCallTest : public PythonBridgeTest,
                             public ::testing::WithParamInterface<CallCase> {};

TEST_P(PythonScriptCallTest, AFunctionCallGivesItsTextResult) {
  const CallCase& c = GetParam();
  auto script = LoadScript(kScript);
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->ExecuteFunction(c.function, c.format, c.values), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PythonScriptCallTest,
    ::testing::Values(
        CallCase{"OnEvent", "(ss)", {"admin", "checkin"}, "Python script 'OnEvent' failed"},
        CallCase{"Lower", "()", {}, "failed"}, CallCase{"Missing", "()", {}, ""},
        CallCase{"NotCallable", "()", {}, ""}, CallCase{"Joined", "(sss)", {"a", "", "c"}, "a||c"},
        CallCase{"Number", "()", {}, "42"},
        // An extension module of the standard library binds to the interpreter's symbols.
        CallCase{"ExtensionModule", "()", {}, "_json"}, CallCase{"Nothing", "()", {}, ""},
        CallCase{"Broken", "()", {}, ""},
        // Too few values for the function, and a format that does not fit the values.
        CallCase{"Joined", "(s)", {"a"}, ""}, CallCase{"Echo", "(ss)", {"a"}, ""},
        // Text crosses as UTF-8 in both directions, bytes that are not UTF-8 too.
        CallCase{"Echo",
                 "(s)",
                 {"Gr\xC3\xBC\xC3\x9F"
                  "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
                 "Gr\xC3\xBC\xC3\x9F"
                 "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        CallCase{"Echo", "(s)", {"a\xFF\xC3(z"}, "a\xFF\xC3(z"}),
    [](const auto& p) { return std::to_string(p.index) + "_" + p.param.function; });

TEST_F(PythonBridgeTest, AScriptErrorGoesToTheTraceWithItsTraceback) {
  auto script = LoadScript(kScript);
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->ExecuteFunction("Broken", "()", {}), "");
  EXPECT_NE(m_trace.find("traceSERVER: Python error: Traceback (most recent call last):"),
            std::string::npos)
      << m_trace;
  EXPECT_NE(m_trace.find("File \"" + script->GetSourceFileName() + "\", line 21, in Broken"),
            std::string::npos)
      << m_trace;
  EXPECT_NE(m_trace.find("ZeroDivisionError: division by zero"), std::string::npos) << m_trace;

  // The host goes on: the script still answers.
  EXPECT_EQ(script->ExecuteFunction("Number", "()", {}), "42");
}

TEST_F(PythonBridgeTest, SourceThatDoesNotCompileLeavesAScriptWithoutFunctions) {
  auto script = LoadScript(kScript);
  ASSERT_NE(script, nullptr);
  script->LoadSource("def OnEvent(:\n");
  EXPECT_NE(m_trace.find("SyntaxError"), std::string::npos) << m_trace;
  EXPECT_EQ(script->ExecuteFunction("Number", "()", {}), "");
}

TEST_F(PythonBridgeTest, SourceHoldingANulByteIsRefusedByTheBridge) {
  auto script = LoadScript(kScript);
  ASSERT_NE(script, nullptr);
  try {
    script->LoadSource(std::string("def Number():\n  return 1\n\0import os\n", 36));
    FAIL() << "no exception";
  } catch (const EPythonException& e) {
    EXPECT_EQ(e.GetMessageText(),
              "Python source '" + script->GetSourceFileName() + "' holds a NUL byte");
  }
  EXPECT_EQ(script->ExecuteFunction("Number", "()", {}), "");
}

IPythonInstance* g_instance = nullptr;

// A native function: the text argument twice.
PyHandle Twice(PyHandle /*self*/, PyHandle args) {
  const char* text = nullptr;
  if (!g_instance->ParseArgs(args, "s", &text)) return nullptr;
  const std::string doubled = std::string(text) + text;
  return g_instance->BuildValue("s", doubled.c_str());
}

TEST_F(PythonBridgeTest, ScriptsCallTheNativeFunctionsOfTheirModule) {
  g_instance = GetPythonInstance();
  ASSERT_NE(g_instance, nullptr);
  const PyNativeFunctionEntry table[] = {{"Twice", &Twice}, {"", nullptr}};
  auto script = CPythonScript::Create(*g_instance);
  ASSERT_TRUE(script->InitModule(table));
  script->LoadSource("def OnEvent(text):\n    return Twice(text)\n");
  EXPECT_EQ(script->ExecuteFunction("OnEvent", "(s)", {"ab\xC3\xA9"}),
            "ab\xC3\xA9"
            "ab\xC3\xA9");
  // A native function's argument error is a script error like any other.
  script->LoadSource("def OnEvent():\n    return Twice(1)\n");
  EXPECT_EQ(script->ExecuteFunction("OnEvent", "()", {}), "");
  EXPECT_NE(m_trace.find("TypeError"), std::string::npos) << m_trace;
}

// Answers from the issue's ID and the question; "boom" fails as a database read would.
class CFakeIssueSource final : public IIssueSource {
 public:
  std::string GetIssueFieldValue(std::uint32_t issueId, const std::string& fieldName) override {
    if (fieldName == "boom") throw EPythonException("disk gone");
    return std::to_string(issueId) + ":" + fieldName;
  }
  std::string GetIssueRef(std::uint32_t issueId) override {
    return "REF-" + std::to_string(issueId);
  }
};

TEST_F(PythonBridgeTest, AnIssueObjectAsksItsSourceAboutItsIssue) {
  auto script = LoadScript(
      "def Ask(issue, what):\n"
      "    try:\n"
      "        if what == 'ref':\n"
      "            return issue.GetRef()\n"
      "        if what == 'made':\n"
      "            return type(issue)()\n"
      "        return issue.GetFieldValue(what)\n"
      "    except Exception as e:\n"
      "        return type(e).__name__ + ': ' + str(e)\n");
  ASSERT_NE(script, nullptr);
  CFakeIssueSource source;
  const std::pair<std::string, std::string> cases[] = {
      {"ref", "REF-7"},
      {"Prio\xC3\xA9", "7:Prio\xC3\xA9"},
      {"boom", "RuntimeError: disk gone"},
  };
  for (const auto& [question, answer] : cases)
    EXPECT_EQ(script->ExecuteIssueFunction("Ask", "(Os)", source, 7, {question}), answer);
  EXPECT_EQ(script->ExecuteIssueFunction("Ask", "(Os)", source, 7, {"made"}).rfind("TypeError", 0),
            0u);
  // A format that does not put the object first is refused before the call.
  EXPECT_EQ(script->ExecuteIssueFunction("Ask", "(ss)", source, 7, {"ref"}), "");
  EXPECT_NE(m_trace.find("ValueError"), std::string::npos) << m_trace;
}

TEST_F(PythonBridgeTest, AModuleMadeAgainKeepsWorking) {
  // Each round makes the module anew and loads a source into it; a reference given back twice
  // would free the module while the module table still lists it.
  g_instance = GetPythonInstance();
  ASSERT_NE(g_instance, nullptr);
  const PyNativeFunctionEntry table[] = {{"Twice", &Twice}, {"", nullptr}};
  auto script = CPythonScript::Create(*g_instance);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(script->InitModule(table)) << round;
    script->LoadSource("def OnEvent(text):\n    return Twice(text) + '" + std::to_string(round) +
                       "'\n");
    EXPECT_EQ(script->ExecuteFunction("OnEvent", "(s)", {"ab"}), "abab" + std::to_string(round));
  }
  // A source that does not compile leaves no module; making it again still works.
  script->LoadSource("def OnEvent(:\n");
  EXPECT_EQ(script->ExecuteFunction("OnEvent", "(s)", {"ab"}), "");
  ASSERT_TRUE(script->InitModule(table));
  script->LoadSource("def OnEvent(text):\n    return Twice(text)\n");
  EXPECT_EQ(script->ExecuteFunction("OnEvent", "(s)", {"x"}), "xx");
}

TEST_F(PythonBridgeTest, ScriptsMadeOnManyThreadsAtOnceGetModulesOfTheirOwn) {
  // Repositories opening on threads of their own each make their trigger script, without the
  // interpreter lock: no two may share a module.
  IPythonInstance* instance = GetPythonInstance();
  ASSERT_NE(instance, nullptr);
  constexpr int kThreads = 8;
  constexpr int kScriptsEach = 50;
  std::barrier start(kThreads);
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> makers;
  for (int i = 0; i < kThreads; ++i)
    makers.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kScriptsEach; ++n)
        names[i].push_back(CPythonScript::Create(*instance)->GetModuleName());
    });
  for (std::thread& maker : makers) maker.join();
  std::set<std::string> distinct;
  for (const auto& made : names) distinct.insert(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kScriptsEach});
}

TEST_F(PythonBridgeTest, ScriptsKeepModulesOfTheirOwn) {
  auto first = LoadScript("def Name():\n    return 'first'\n");
  auto second = LoadScript("def Name():\n    return 'second'\n");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->GetModuleName(), second->GetModuleName());
  EXPECT_EQ(first->ExecuteFunction("Name", "()", {}), "first");
  EXPECT_EQ(second->ExecuteFunction("Name", "()", {}), "second");
  // Replacing the source replaces the functions.
  first->LoadSource("def Other():\n    return 'other'\n");
  EXPECT_EQ(first->ExecuteFunction("Other", "()", {}), "other");
  EXPECT_EQ(second->ExecuteFunction("Name", "()", {}), "second");
}

}  // namespace
}  // namespace KORVAN::VCM
