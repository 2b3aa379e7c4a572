#include "hdd/orlumet/bundle_check.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace hdd::bundles {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The seed bundles, made as the training operations make them with both
// library sets (bundle_seeds/make_seeds.py).
std::vector<std::filesystem::path> seeds() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(HDD_BUNDLE_SEEDS)) {
    if (entry.path().extension() == ".pkl") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BundleCheck, AcceptsBundlesOfBothLibrarySetsWithinItsMemoryBound) {
  const auto paths = seeds();
  ASSERT_EQ(paths.size(), 8u);
  for (const auto& path : paths) {
    const Bytes file = read(path);
    Usage usage;
    const auto refusal = check_bundle(file, &usage);
    EXPECT_FALSE(refusal) << path << ": " << refusal->what << " at " << refusal->offset;
    EXPECT_LE(usage.peak_bytes, memory_bound(file.size())) << path;
  }
}

// Opcodes written one by one, with the offset of each where a case needs it.
struct Pickle {
  Bytes b{0x80, 4};
  std::size_t at() const { return b.size(); }
  Pickle& op(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Pickle& text(std::string_view s) {
    b.push_back(0x8c);
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Pickle& global(std::string_view module, std::string_view name) {
    return text(module).text(name).op({0x93});
  }
};

struct Case {
  const char* name;
  Bytes file;
  std::uint64_t offset;
  const char* says;
};

std::vector<Case> crafted() {
  std::vector<Case> cases;
  auto add = [&](const char* name, const Pickle& p, std::size_t offset, const char* says) {
    cases.push_back({name, p.b, offset, says});
  };
  cases.push_back({"empty", {}, 0, "the model file is empty"});
  cases.push_back({"older protocol", {0x80, 2, 'N', '.'}, 0, "pickle protocol 2, not 4"});
  cases.push_back({"no PROTO", {'N', '.'}, 0, "does not start with PROTO 4"});
  {
    const std::string text = "cposix\nsystem\n(S'id'\ntR.";
    cases.push_back({"GLOBAL by name", Bytes(text.begin(), text.end()), 0,
                     "global 'posix.system' is forbidden in a model file"});
  }
  {
    Pickle p;
    p.text("posix").text("system");
    const std::size_t at = p.at();
    p.op({0x93, '.'});
    add("STACK_GLOBAL by name", p, at, "global 'posix.system' is forbidden in a model file");
  }
  {
    Pickle p;
    p.text("pathlib").text("Path.touch");
    const std::size_t at = p.at();
    p.op({0x93, '.'});
    add("dotted name", p, at, "global 'pathlib.Path.touch' is forbidden");
  }
  {
    // scalar(...)(...): a call of what a call returned
    Pickle p;
    p.global("numpy.core.multiarray", "scalar").op({')', 'R', ')'});
    const std::size_t at = p.at();
    p.op({'R', '.'});
    add("REDUCE of a call's result", p, at, "REDUCE of something that is not a global");
  }
  {
    Pickle p;
    p.op({'N', 0x94});
    const std::size_t at = p.at();
    p.op({'h', 5, '.'});
    add("memo entry never stored", p, at, "BINGET of memo entry 5, never stored");
  }
  {
    Pickle p;
    p.op({'N', '('});
    const std::size_t at = p.at();
    p.op({0x85, '.'});
    add("item below the MARK", p, at, "TUPLE1 finds too little on the stack");
  }
  {
    // a list appended to after it became a tuple's item
    Pickle p;
    p.op({']', 0x94, 0x85, 'h', 0, 'N'});
    const std::size_t at = p.at();
    p.op({'a', '.'});
    add("APPEND to a list in use", p, at, "APPEND changes an object that is already in use");
  }
  {
    Pickle p;
    p.op({']', 0x94, 'h', 0});
    const std::size_t at = p.at();
    p.op({'a', '.'});
    add("APPEND of a list to itself", p, at, "APPEND changes an object that is already in use");
  }
  {
    // a dtype changed after a call took it
    Pickle p;
    p.global("numpy", "dtype").text("O8").op({0x89, 0x88, 0x87, 'R', 0x94, 0x85, 'h', 0, 'N'});
    const std::size_t at = p.at();
    p.op({'b', '.'});
    add("BUILD of an object in use", p, at, "BUILD changes an object that is already in use");
  }
  {
    Pickle p;
    p.global("numpy", "dtype").text("O8").op({0x89, 0x88, 0x87, 'R', 'N', 'b', 'N'});
    const std::size_t at = p.at();
    p.op({'b', '.'});
    add("second BUILD", p, at, "BUILD of an object built before");
  }
  {
    Pickle p;
    p.op({'N', 'N'});
    const std::size_t at = p.at();
    p.op({'b', '.'});
    add("BUILD of a constant", p, at, "BUILD of something that no call made");
  }
  {
    Pickle p;
    p.op({'}', '(', 'N'});
    const std::size_t at = p.at();
    p.op({'u', '.'});
    add("SETITEMS with a lone key", p, at, "SETITEMS holds a key without its value");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({0xff, '.'});
    add("no opcode", p, at, "byte 0xff is not a pickle opcode");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({0x8f, '.'});
    add("set", p, at, "EMPTY_SET is not used in a model file");
  }
  {
    Pickle p;
    p.op({0x95, 3, 0, 0, 0, 0, 0, 0, 0});
    const std::size_t at = p.at();
    p.text("abc").op({'.'});
    add("opcode across its frame", p, at, "an opcode crosses the end of its frame");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({0x95, 0xff, 0, 0, 0, 0, 0, 0, 0, 'N', '.'});
    add("frame beyond the file", p, at, "FRAME longer than the rest of the model file");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({0x8c, 10, 'a', 'b'});
    add("truncated", p, at, "the model file ends inside an opcode");
  }
  {
    Pickle p;
    p.op({'N'});
    add("no STOP", p, p.at(), "the model file ends before its STOP opcode");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({0x8c, 2, 0xc3, 0x28, '.'});
    add("text not UTF-8", p, at, "SHORT_BINUNICODE holds text that is not UTF-8");
  }
  {
    Pickle p;
    p.op({'N', 'N'});
    const std::size_t at = p.at();
    p.op({'.'});
    add("two objects", p, at, "STOP with 2 objects on the stack, not one");
  }
  {
    Pickle p;
    p.op({')', '.'});
    add("bytes after STOP", p, p.at(), "bytes follow the STOP opcode");
    cases.back().file.push_back('N');
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({'N', '.'});
    add("no tuple", p, at, "the model file's object is not a tuple");
  }
  {
    Pickle p;
    const std::size_t at = p.at();
    p.op({'K', 3, 0x85, '.'});
    add("member of no bundle", p, at, "a bundle member is neither a forest, a table nor");
  }
  {
    // Tree(1, _reconstruct(ndarray, (200000000,), 'i8'), 200000000), which
    // would allocate 1.6 GB for each of the two counts
    Pickle p;
    p.global("sklearn.tree._tree", "Tree").op({'K', 1});
    p.global("numpy.core.multiarray", "_reconstruct").global("numpy", "ndarray");
    p.op({'J', 0x00, 0xc2, 0xeb, 0x0b, 0x85}).text("i8").op({0x87, 'R'});
    p.op({'J', 0x00, 0xc2, 0xeb, 0x0b, 0x87});
    const std::size_t at = p.at();
    p.op({'R', 0x85, '.'});
    add("allocation bomb", p, at, "a bundle member is neither a forest, a table nor");
  }
  return cases;
}

TEST(BundleCheck, RefusesMalformedFilesAtTheOffsetOfTheFault) {
  for (const Case& c : crafted()) {
    const auto refusal = check_bundle(c.file);
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->offset, c.offset) << c.name << ": " << refusal->what;
    EXPECT_NE(refusal->what.find(c.says), std::string::npos) << c.name << ": " << refusal->what;
  }
}

// A same-length change of a seed at the first place `pattern` occurs.
struct Edit {
  const char* name;
  std::string pattern;
  std::size_t at;  // the byte changed, within the pattern
  std::uint8_t value;
  std::size_t fault;  // where the refusal points, within the pattern
  const char* says;
  bool parameters;  // only in seeds whose parameter set holds the module's keys
};

std::vector<Edit> edits() {
  using namespace std::string_literals;
  return {
      {"forest of another size", "\x8c\x0cn_estimators\x94K\x64"s, 16, 101, 15,
       "forest setting 'n_estimators' is not 100", false},
      {"forest without bootstrap", "\x8c\x09""bootstrap\x94\x88"s, 12, 0x89, 12,
       "forest setting 'bootstrap' is not True", false},
      {"object dtype without its reference flags",
       "J\xff\xff\xff\xffJ\xff\xff\xff\xffK\x3f"s, 11, 0, 10,
       "the state of a dtype is not 63", false},
      {"a global a bundle does not hold", "\x8c\x04Tree\x94\x93"s, 5, 'f', 7,
       "global 'sklearn.tree._tree.Tref' is forbidden", false},
      {"bytes in the parameter set", "\x8c\x16/var/log/calderwyn.log"s, 0, 'C', 0,
       "a parameter value is not one a model file stores", true},
  };
}

TEST(BundleCheck, RefusesSeedsChangedAtOneByte) {
  for (const auto& path : seeds()) {
    const Bytes seed = read(path);
    const std::string_view text(reinterpret_cast<const char*>(seed.data()), seed.size());
    for (const Edit& e : edits()) {
      const std::size_t where = text.find(e.pattern);
      if (e.parameters && path.filename().string().find("no-rows") != std::string::npos) continue;
      ASSERT_NE(where, std::string_view::npos) << path << ": " << e.name;
      Bytes changed = seed;
      changed[where + e.at] = e.value;
      const auto refusal = check_bundle(changed);
      ASSERT_TRUE(refusal) << path << ": " << e.name;
      EXPECT_EQ(refusal->offset, where + e.fault) << path << ": " << e.name << ": " << refusal->what;
      EXPECT_NE(refusal->what.find(e.says), std::string::npos) << path << ": " << refusal->what;
      EXPECT_EQ(refusal->param_key.has_value(), e.parameters) << path << ": " << e.name;
      if (e.parameters) {
        EXPECT_EQ(*refusal->param_key, "log_file");
      }
    }
  }
}

TEST(BundleCheck, RefusesATreeWhoseNodesLeadBack) {
  // The root of a tree of three nodes (168 bytes of records) leads back to itself.
  using namespace std::string_literals;
  const std::string pattern = "\x89\x43\xa8\x01\x00\x00\x00\x00\x00\x00\x00"s;
  int changed = 0;
  for (const auto& path : seeds()) {
    Bytes seed = read(path);
    const std::string_view text(reinterpret_cast<const char*>(seed.data()), seed.size());
    const std::size_t where = text.find(pattern);
    if (where == std::string_view::npos) continue;  // no tree of three nodes
    ++changed;
    seed[where + 3] = 0;
    const auto refusal = check_bundle(seed);
    ASSERT_TRUE(refusal) << path;
    EXPECT_EQ(refusal->offset, where + 1) << refusal->what;
    EXPECT_EQ(refusal->what, "a decision tree has nodes that lead astray");
  }
  EXPECT_GT(changed, 0);
}

TEST(BundleCheck, RefusesAFileThatNeedsMoreMemoryThanItsBound) {
  // A new list per byte takes more than 16 bytes per byte to keep.
  Bytes file{0x80, 4};
  file.resize(std::size_t{4} << 20, ']');
  Usage usage;
  const auto refusal = check_bundle(file, &usage);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->what, "the model file needs more memory to check than its size allows");
  EXPECT_LE(usage.peak_bytes, memory_bound(file.size()));
}

TEST(BundleCheck, KeepsABooleanPerByteWithinItsBound) {
  // {"flags": [True, False, ...]}: a million one-byte items, as a table of
  // booleans gives them, checked within the bound at every growth.
  Pickle p;
  p.op({'}'}).text("flags").op({']'});
  for (int batch = 0; batch < 1000; ++batch) {
    p.op({'('});
    for (int i = 0; i < 1000; ++i) p.op({static_cast<std::uint8_t>(i % 3 ? 0x88 : 0x89)});
    p.op({'e'});
  }
  p.op({'s', '.'});
  Usage usage;
  const auto refusal = check_parameter_set(p.b, &usage);
  EXPECT_FALSE(refusal) << refusal->what;
  EXPECT_LE(usage.peak_bytes, memory_bound(p.b.size()));
}

TEST(BundleCheck, ParameterSetRefusalsNameTheirKey) {
  Pickle p;
  p.op({'}', '('}).text("ok").op({'K', 1}).text("when");
  const std::size_t at = p.at();
  p.op({'C', 1, 'x', 'u', '.'});
  const auto refusal = check_parameter_set(p.b);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->offset, at);
  EXPECT_EQ(refusal->param_key, "when");

  Pickle deep;
  deep.op({'}'}).text("deep");
  for (int i = 0; i < 33; ++i) deep.op({']'});
  for (int i = 0; i < 32; ++i) deep.op({'a'});
  deep.op({'s', '.'});
  const auto too_deep = check_parameter_set(deep.b);
  ASSERT_TRUE(too_deep);
  EXPECT_EQ(too_deep->param_key, "deep");
  EXPECT_NE(too_deep->what.find("nests deeper than 32"), std::string::npos) << too_deep->what;

  // {"note": [None, True, 7, (0.0, "x")], "k": {1: None}}
  Pickle fine;
  fine.op({'}', '('}).text("note").op({']', '(', 'N', 0x88, 'K', 7, 'G', 0, 0, 0, 0, 0, 0, 0, 0});
  fine.text("x").op({0x86, 'e'}).text("k").op({'}', 'K', 1, 'N', 's', 'u', '.'});
  EXPECT_FALSE(check_parameter_set(fine.b));
}

}  // namespace
}  // namespace hdd::bundles
