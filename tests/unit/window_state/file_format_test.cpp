// The window-state file on its own: what the reader accepts and rejects, the
// exact bytes the writer produces, and the atomic replacement.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/internal/window_state.h"
#include "support/test_support.h"
#include "window_state_test_support.h"

namespace {

using window_state_test::FileSizeLimit;
using window_state_test::names_in;
using window_state_test::read_text;
using window_state_test::write_text;

namespace fs = std::filesystem;
using shell::window_state::FileError;
using shell::window_state::parse_file;
using shell::window_state::Record;
using shell::window_state::Records;
using shell::window_state::SaveError;
using shell::window_state::serialize;

// The members of one record as text, so a case can drop, change or add one.
using Members = std::vector<std::pair<std::string, std::string>>;

Members full_record() {
  return {{"width", "1280"},    {"height", "800"},    {"x", "100"},        {"y", "60"},         {"prev_x", "10"},
          {"prev_y", "20"},     {"maximized", "false"}, {"visible", "true"}, {"decorated", "true"}, {"fullscreen", "false"}};
}

const Record FULL_RECORD{1280, 800, 100, 60, 10, 20, false, true, true, false};

Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& kv : m) {
    if (kv.first == key) kv.second = value;
  }
  return m;
}

Members plus(Members m, const std::string& key, const std::string& value) {
  m.emplace_back(key, value);
  return m;
}

std::string object_text(const Members& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + m[i].first + "\": " + m[i].second;
  }
  return out + "}";
}

std::string file_of(const Members& main_record) { return "{\"main\": " + object_text(main_record) + "}"; }

// --- Reading ---------------------------------------------------------------

struct RejectCase {
  std::string name;
  std::string text;
  FileError expected;
};

std::vector<RejectCase> reject_cases() {
  std::vector<RejectCase> cases;
  for (const auto& [key, value] : full_record()) {
    cases.push_back({"missing " + key, file_of(without(full_record(), key)), FileError::MissingKey});
  }
  const auto bad = [&](std::string name, const std::string& key, const std::string& value, FileError e) {
    cases.push_back({std::move(name), file_of(with(full_record(), key, value)), e});
  };
  bad("negative width", "width", "-1", FileError::OutOfRange);
  bad("negative height", "height", "-800", FileError::OutOfRange);
  bad("width beyond u32", "width", "4294967296", FileError::OutOfRange);
  bad("x beyond i32", "x", "2147483648", FileError::OutOfRange);
  bad("y below i32", "y", "-2147483649", FileError::OutOfRange);
  bad("prev_x far beyond i32", "prev_x", "9223372036854775807", FileError::OutOfRange);
  bad("width beyond 64 bits", "width", "18446744073709551616", FileError::WrongType);
  bad("fraction", "height", "800.5", FileError::WrongType);
  bad("integral fraction", "width", "1280.0", FileError::WrongType);
  bad("exponent", "prev_y", "2e1", FileError::WrongType);
  bad("number as string", "x", "\"100\"", FileError::WrongType);
  bad("null number", "y", "null", FileError::WrongType);
  bad("array number", "width", "[1280]", FileError::WrongType);
  bad("object number", "height", "{\"v\": 800}", FileError::WrongType);
  bad("number as boolean", "maximized", "0", FileError::WrongType);
  bad("string as boolean", "visible", "\"true\"", FileError::WrongType);
  bad("null boolean", "decorated", "null", FileError::WrongType);
  bad("boolean as number", "width", "true", FileError::WrongType);
  cases.push_back({"duplicate number key", file_of(plus(full_record(), "x", "100")), FileError::DuplicateKey});
  cases.push_back({"duplicate boolean key", file_of(plus(full_record(), "fullscreen", "false")), FileError::DuplicateKey});
  cases.push_back({"empty file", "", FileError::NotJson});
  cases.push_back({"unterminated", "{\"main\": {", FileError::NotJson});
  cases.push_back({"truncated record", file_of(full_record()).substr(0, 60), FileError::NotJson});
  cases.push_back({"trailing text", file_of(full_record()) + "x", FileError::NotJson});
  cases.push_back({"two values", "{} {}", FileError::NotJson});
  cases.push_back({"comment", "// state\n{}", FileError::NotJson});
  cases.push_back({"trailing comma", "{\"main\": " + object_text(full_record()) + ",}", FileError::NotJson});
  cases.push_back({"invalid UTF-8 label", "{\"\xff\": " + object_text(full_record()) + "}", FileError::NotJson});
  cases.push_back({"array", "[]", FileError::NotAnObject});
  cases.push_back({"number", "42", FileError::NotAnObject});
  cases.push_back({"null", "null", FileError::NotAnObject});
  cases.push_back({"string", "\"main\"", FileError::NotAnObject});
  cases.push_back({"record is a number", "{\"main\": 5}", FileError::NotARecord});
  cases.push_back({"record is an array", "{\"main\": []}", FileError::NotARecord});
  cases.push_back({"record is null", "{\"main\": null}", FileError::NotARecord});
  cases.push_back({"bad record under another label",
                   "{\"main\": " + object_text(full_record()) + ", \"other\": " +
                       object_text(without(full_record(), "prev_y")) + "}",
                   FileError::MissingKey});
  return cases;
}

TEST(WindowStateFile, RejectsTheWholeFileOnAnyFault) {
  for (const auto& c : reject_cases()) {
    SCOPED_TRACE(c.name + ": " + c.text);
    // An exactly sized copy, so that a sanitizer sees any read past the end.
    std::vector<char> exact(c.text.begin(), c.text.end());
    auto parsed = parse_file(std::string_view(exact.data(), exact.size()));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

struct AcceptCase {
  std::string name;
  std::string text;
  Records expected;
};

TEST(WindowStateFile, AcceptsValidFiles) {
  Record extremes = FULL_RECORD;
  extremes.width = 4294967295u;
  extremes.height = 0;
  extremes.x = -2147483647 - 1;
  extremes.y = 2147483647;
  Members extreme_members = with(with(with(with(full_record(), "width", "4294967295"), "height", "-0"), "x",
                                      "-2147483648"),
                                 "y", "2147483647");
  Members reordered = full_record();
  std::reverse(reordered.begin(), reordered.end());
  Record other = FULL_RECORD;
  other.maximized = true;
  other.fullscreen = true;

  const std::vector<AcceptCase> cases = {
      {"empty object", "{}", {}},
      {"any JSON whitespace", " \t\r\n{ \r\n\t}\n\n", {}},
      {"one record", file_of(full_record()), {{"main", FULL_RECORD}}},
      {"range limits", file_of(extreme_members), {{"main", extremes}}},
      {"keys in any order", file_of(reordered), {{"main", FULL_RECORD}}},
      {"extra keys of every kind, nested ones named like the ten",
       file_of(plus(plus(plus(plus(plus(full_record(), "zoom", "1.5"), "tags", "[1, {\"width\": [-1]}, null]"),
                              "note", "null"),
                         "nested", "{\"x\": \"far\", \"width\": -1, \"deeper\": {\"y\": {}}}"),
                    "zoom", "\"again\"")),
       {{"main", FULL_RECORD}}},
      {"several labels",
       "{\"main\": " + object_text(full_record()) + ",\n \"inspector\": " +
           object_text(with(with(full_record(), "maximized", "true"), "fullscreen", "true")) + "}",
       {{"main", FULL_RECORD}, {"inspector", other}}},
      {"a label given twice keeps the last record",
       "{\"main\": " + object_text(with(full_record(), "width", "1")) + ", \"main\": " + object_text(full_record()) +
           "}",
       {{"main", FULL_RECORD}}},
      {"escaped and non-ASCII labels", "{\"m\\u00e4in\\n\": " + object_text(full_record()) + "}",
       {{"m\xc3\xa4in\n", FULL_RECORD}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto parsed = parse_file(c.text);
    ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.error());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(WindowStateFile, DeepNestingInAnIgnoredKeyDoesNotExhaustTheStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto parsed = parse_file(file_of(plus(full_record(), "deep", deep)));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (Records{{"main", FULL_RECORD}}));
}

// --- Writing ---------------------------------------------------------------

TEST(WindowStateFile, SerializesByteForByte) {
  EXPECT_EQ(serialize({}), "{}");

  Record negative{640, 480, -1920, -5, -2147483647 - 1, 2147483647, true, false, false, true};
  const std::string expected =
      "{\n"
      "  \"inspector\": {\n"
      "    \"width\": 640,\n"
      "    \"height\": 480,\n"
      "    \"x\": -1920,\n"
      "    \"y\": -5,\n"
      "    \"prev_x\": -2147483648,\n"
      "    \"prev_y\": 2147483647,\n"
      "    \"maximized\": true,\n"
      "    \"visible\": false,\n"
      "    \"decorated\": false,\n"
      "    \"fullscreen\": true\n"
      "  },\n"
      "  \"main\": {\n"
      "    \"width\": 4294967295,\n"
      "    \"height\": 800,\n"
      "    \"x\": 100,\n"
      "    \"y\": 60,\n"
      "    \"prev_x\": 10,\n"
      "    \"prev_y\": 20,\n"
      "    \"maximized\": false,\n"
      "    \"visible\": true,\n"
      "    \"decorated\": true,\n"
      "    \"fullscreen\": false\n"
      "  }\n"
      "}";
  Record big = FULL_RECORD;
  big.width = 4294967295u;
  EXPECT_EQ(serialize({{"main", big}, {"inspector", negative}}), expected);
}

TEST(WindowStateFile, EscapesLabelsAndReadsBackWhatItWrote) {
  const Records records{{"quote\" back\\slash", FULL_RECORD},
                        {"tab\tnewline\n\x01", Record{}},
                        {"\xc3\xbcnicode \xe2\x80\xa6", FULL_RECORD}};
  const std::string text = serialize(records);
  EXPECT_NE(text.find("  \"quote\\\" back\\\\slash\": {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"tab\\tnewline\\n\\u0001\": {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"\xc3\xbcnicode \xe2\x80\xa6\": {\n"), std::string::npos) << text;
  auto back = parse_file(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, records);
}

// --- Replacing the file ------------------------------------------------------

using test_support::TempFolder;

TEST(WindowStateFile, ReplacesTheFileAndLeavesNothingElse) {
  TempFolder tmp;
  const fs::path file = tmp.path() / ".window-state.json";
  write_text(file, "old content that is longer than the new one");
  ASSERT_TRUE(shell::window_state::replace_file_atomically(file, "{}").ok());
  EXPECT_EQ(read_text(file), "{}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".window-state.json"});
}

TEST(WindowStateFile, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& file)> prepare;
    SaveError expected;
    bool needs_permissions = false;  // root ignores folder permissions
  };
  const std::string old_text = serialize({{"main", FULL_RECORD}});
  const std::vector<Case> cases = {
      {"a folder where the file belongs",
       [](const fs::path&, const fs::path& file) {
         fs::create_directory(file);
         write_text(file / "inside", "kept");
       },
       SaveError::Replace},
      {"disk full", [&](const fs::path&, const fs::path& file) { write_text(file, old_text); }, SaveError::Write},
      {"folder not writable",
       [&](const fs::path& folder, const fs::path& file) {
         write_text(file, old_text);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
       },
       SaveError::CreateTemporary, true},
  };
  const std::string new_text = serialize({{"main", Record{1, 2, 3, 4, 5, 6}}, {"other", FULL_RECORD}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) {
      std::cout << "[ skipped  ] " << c.name << ": running as root\n";
      continue;
    }
    TempFolder tmp;
    const fs::path file = tmp.path() / ".window-state.json";
    c.prepare(tmp.path(), file);
    const auto before = names_in(tmp.path());
    shell::Result<void, SaveError> result;
    {
      std::optional<FileSizeLimit> limit;
      if (c.name == "disk full") limit.emplace(old_text.size() / 2);
      result = shell::window_state::replace_file_atomically(file, new_text);
    }
    fs::permissions(tmp.path(), fs::perms::owner_all, fs::perm_options::add);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(names_in(tmp.path()), before);
    if (fs::is_directory(file)) {
      EXPECT_EQ(read_text(file / "inside"), "kept");
    } else {
      EXPECT_EQ(read_text(file), old_text);
    }
  }
}

}  // namespace
