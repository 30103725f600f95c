// Tasks whose source collection name cannot be read, through the real
// program: a source name that is absent, empty, of another type than text,
// holding a NUL byte, or refused by the store. Each such task is read as one
// whose read could not be opened: its refusal is logged as every refused read
// is, it counts 0 records and keeps its lines for a task with none, and stays
// unmarked and without a result record; the ordinary task after it in the
// store's order is carried whole, and the process stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using testsupport::MessageOf;
using testsupport::StoreClient;
using testsupport::TestId;
using util::Document;
using util::Value;

const auto* const stores = testsupport::RegisterStores(2);

const Document kMarked{{"is_return_highdata", std::int32_t{1}}};

// A debug line's message part for these values, as the pass writes it.
std::string DebugOf(const std::vector<std::string>& values) {
  std::string text = "[debug [";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? " " : "") + values[i];
  return text + "]]";
}

bool IsDebugLine(const std::string& message, const std::vector<std::string>& values) {
  return message.ends_with(" " + DebugOf(values));
}

struct Row {
  const char* name;
  // Nothing: the task has no "s_sourceinfo".
  std::optional<Value> source;
  // The source collection's name as the pass prints it.
  std::string printed;
  // The refusal's reason, when it is the access layer's own; the store's
  // message is taken as it comes.
  std::optional<std::string> reason;
};

TEST(TaskShapes, ATaskWithoutAReadableSourceNameIsReadAsARefusedRead) {
  const std::string empty_name = "the collection name is empty";
  const std::string with_nul("src\0more", 8);
  const std::vector<Row> rows = {
      {"source name absent", std::nullopt, "", empty_name},
      {"source name empty", Value(""), "", empty_name},
      {"source name a number", Value(std::int32_t{7}), "", empty_name},
      {"source name a document", Value(Document{{"name", "src"}}), "", empty_name},
      {"source name holding a NUL byte", Value(with_nul), with_nul,
       "a database or collection name may not hold a NUL byte"},
      {"source name the store refuses", Value("bad$name"), "bad$name", std::nullopt},
  };
  StoreClient work(testsupport::WorkingStore().address());
  StoreClient high(testsupport::TargetStore().address());
  work.DropAllDatabases();
  high.DropAllDatabases();

  // Each row has working and target databases of its own, so that the
  // programs of all rows run at once.
  const auto working_db = [](std::size_t row) { return "work" + std::to_string(row); };
  const auto target_db = [](std::size_t row) { return "high" + std::to_string(row); };
  const auto malformed_task = [](std::size_t row) { return TestId(static_cast<int>(row) * 1000); };
  const auto ordinary_task = [](std::size_t row) {
    return TestId(static_cast<int>(row) * 1000 + 999);
  };
  constexpr int kRecords = 3;
  std::vector<std::unique_ptr<testsupport::Program>> programs;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    Document task{{"_id", malformed_task(row)}, {"s_stype", "group"},   {"s_status", "已完成"},
                  {"s_groupname", "M"},         {"s_entname", "m"},     {"i_givenum", 2}};
    if (rows[row].source) task.Set("s_sourceinfo", *rows[row].source);
    work.Insert(working_db(row), "f_task", task);
    testsupport::SeedFieldsAndTask(work, ordinary_task(row), "src", working_db(row));
    testsupport::SeedCarriable(work, high, "src", static_cast<int>(row) * 1000 + 1, kRecords,
                               working_db(row));
    testsupport::ConfigText config = testsupport::ProgramConfig(
        testsupport::WorkingStore().address(), testsupport::TargetStore().address(), "@every 3s");
    config.Set("bidding", "db", testsupport::JsonString(working_db(row)))
        .Set("bidding_high", "db", testsupport::JsonString(target_db(row)));
    programs.push_back(std::make_unique<testsupport::Program>(config.Text()));
  }

  for (std::size_t row = 0; row < rows.size(); ++row) {
    const Row& r = rows[row];
    SCOPED_TRACE(r.name);
    testsupport::Program& program = *programs[row];
    ASSERT_TRUE(program.WaitForStderr([](const std::string& err) {
      return err.find("所有任务处理完毕") != std::string::npos;
    })) << program.Stderr();
    EXPECT_TRUE(program.Running());

    // The lines of the first firing's pass, which reads both tasks.
    std::vector<std::string> messages;
    for (const std::string& line : testsupport::SplitLines(program.Stderr())) {
      messages.push_back(MessageOf(line));
      if (IsDebugLine(messages.back(), {"所有任务处理完毕"})) break;
    }
    ASSERT_TRUE(IsDebugLine(messages.at(0), {"本次处理任务总数：", "2"})) << program.Stderr();
    ASSERT_TRUE(IsDebugLine(messages.at(1), {"开始处理任务数据：", "M", "m"})) << program.Stderr();
    ASSERT_GE(messages.size(), 6u) << program.Stderr();
    if (r.reason) {
      EXPECT_EQ(messages[2], "mgo find err " + *r.reason);
    } else {
      EXPECT_TRUE(messages[2].starts_with("mgo find err ")) << messages[2];
      EXPECT_GT(messages[2].size(), std::string("mgo find err ").size());
    }
    EXPECT_TRUE(IsDebugLine(messages[3], {"任务: ", "m", "数据表: ", r.printed, " 处理总数为: ",
                                          "0", "分配的数据总量为: ", "2"}))
        << messages[3];
    EXPECT_TRUE(IsDebugLine(messages[4], {"m", "数据表：", r.printed, "获取的数据总数为：", "0",
                                          "分配的数据总量为：", "2"}))
        << messages[4];
    EXPECT_TRUE(IsDebugLine(messages[5], {"M", "数据处理完毕"})) << messages[5];
    EXPECT_TRUE(IsDebugLine(messages.at(6), {"开始处理任务数据：", "G", "E"})) << messages[6];
    EXPECT_TRUE(IsDebugLine(messages.back(), {"所有任务处理完毕"}));
    for (const std::string& message : messages) {
      EXPECT_EQ(message.find("留待下次执行"), std::string::npos) << message;
    }

    const std::string db = working_db(row);
    EXPECT_EQ(high.Count(target_db(row), "carried"), kRecords);
    EXPECT_EQ(work.Count(db, "src", kMarked), kRecords);
    EXPECT_EQ(work.Count(db, "f_task", Document{{"_id", ordinary_task(row)},
                                                {"is_return_highdata", 1}}),
              1);
    EXPECT_EQ(work.Count(db, "high_result", Document{{"task_id", ordinary_task(row).Hex()},
                                                     {"kestrova_count", kRecords}}),
              1);
    EXPECT_EQ(work.Count(db, "f_task",
                         Document{{"_id", malformed_task(row)},
                                  {"is_return_highdata", Document{{"$exists", true}}}}),
              0);
    EXPECT_EQ(work.Count(db, "high_result", Document{{"task_id", malformed_task(row).Hex()}}),
              0);
    EXPECT_EQ(work.Count(db, "high_result"), 1);
  }
}

}  // namespace
