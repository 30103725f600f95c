// No password leaves the process: the program runs with distinctive user
// names and passwords in both blocks through every failure it can meet, and
// neither standard output nor standard error ever holds a password. Then
// authentication for real against a FerretDB with authentication on.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/ports.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "tests/support/store_handle.h"

namespace {

using std::chrono::seconds;
using testsupport::StoreClient;
using testsupport::TestId;
using util::Document;
using util::List;

// The passwords carry the characters that mean something in a client
// address, so that they must be handed over as they are.
const std::string kWorkUser = "kestrova-work-Ux41";
const std::string kWorkPassword = "wPw@:/%?#-Qx7e91";
const std::string kHighUser = "kestrova-high-Uy52";
const std::string kHighPassword = "hPw@:/%?#-Vb3k55";
const std::string kWrongPassword = "bad@:/%?#-Rr8m20";

// One store with authentication on, the working user set up as its first.
const auto* const stores = testsupport::RegisterStores(
    1, {"--test-enable-new-auth", "--setup-database=admin", "--setup-username=" + kWorkUser,
        "--setup-password=" + kWorkPassword});

std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// A plain client of the store, logged in as `user`.
StoreClient LoggedIn(const std::string& user, const std::string& password) {
  return StoreClient(PercentEncoded(user) + ":" + PercentEncoded(password) + "@" +
                     testsupport::Store().address());
}

struct Blocks {
  std::string work_addr;
  std::string work_password;
  std::string high_addr;
  std::string high_password;
};

std::string Config(const Blocks& b) {
  using testsupport::JsonString;
  return testsupport::ProgramConfig(b.work_addr, b.high_addr, "@every 1s")
      .Set("bidding", "username", JsonString(kWorkUser))
      .Set("bidding", "password", JsonString(b.work_password))
      .Set("bidding_high", "username", JsonString(kHighUser))
      .Set("bidding_high", "password", JsonString(b.high_password))
      .Text();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Seeds two tasks: the first with a record that is carried, one whose upsert
// the store refuses and one whose mask cannot be encoded; the second with a
// tag information of the wrong kind, which is named and passed over.
void SeedEveryRoad() {
  StoreClient admin = LoggedIn(kWorkUser, kWorkPassword);
  admin.Drop("work");
  admin.Drop("high");
  admin.Drop("ovk");
  admin.InsertMany("work", "high_fields",
                   {Document{{"name", "title"}, {"sort", std::int32_t{1}}},
                    Document{{"name", "top"}, {"sort", std::int32_t{64}}}});
  for (int task = 0; task < 2; ++task) {
    admin.Insert("work", "f_task",
                 Document{{"_id", TestId(100 + task)}, {"s_stype", "group"},
                          {"s_status", "已完成"}, {"s_groupname", "G" + std::to_string(task)},
                          {"s_entname", "E"}, {"s_sourceinfo", "src" + std::to_string(task)}});
  }
  const std::vector<std::pair<std::string, Document>> records = {
      {"src0", Document{{"v_taginfo", Document{{"title", 1}}}, {"v_baseinfo", Document{{"t", 1}}}}},
      {"src0", Document{{"v_taginfo", Document{{"title", 1}}},
                        {"v_baseinfo", Document{{" refused", 1}}}}},
      {"src0", Document{{"v_taginfo", Document{{"top", 1}}}, {"v_baseinfo", Document{{"t", 2}}}}},
      {"src1", Document{{"v_taginfo", List{1}}, {"v_baseinfo", Document{{"t", 3}}}}},
  };
  int n = 0;
  for (const auto& [source, tag] : records) {
    const util::ObjectId id = TestId(n++);
    admin.Insert("work", source, Document{{"_id", id}, {"s_grouptaskid", "t"}});
    Document tagged = tag;
    tagged.Set("_id", id);
    admin.Insert("work", "marked", tagged);
    admin.Insert("ovk", "bidding", Document{{"_id", id}});
  }
}

void ExpectNoPassword(const testsupport::Program& program, const std::string& road) {
  const std::string out = program.Stdout() + program.Stderr();
  for (const std::string& secret : {kWorkPassword, kHighPassword, kWrongPassword}) {
    EXPECT_FALSE(Has(out, secret)) << road << " leaked a password:\n" << out;
  }
  for (const std::string& part : {PercentEncoded(kWorkPassword), PercentEncoded(kHighPassword)}) {
    EXPECT_FALSE(Has(out, part)) << road;
  }
  EXPECT_TRUE(Has(program.Stdout(), "username:" + kWorkUser)) << road << program.Stdout();
  EXPECT_TRUE(Has(program.Stdout(), "password:******")) << road << program.Stdout();
}

TEST(Secrets, NoFailureRoadPrintsAPassword) {
  SeedEveryRoad();
  StoreClient(testsupport::Store().address()).WaitUntilUp(seconds(10));
  {
    StoreClient admin = LoggedIn(kWorkUser, kWorkPassword);
    mongodb::Bson create;
    BCON_APPEND(create.get(), "createUser", BCON_UTF8(kHighUser.c_str()), "pwd",
                BCON_UTF8(kHighPassword.c_str()), "roles", "[", "]");
    bson_error_t error;
    mongoc_client_command_simple(admin.get(), "admin", create.get(), nullptr, nullptr, &error);
  }
  const std::string live = testsupport::Store().address();
  const std::string dead = testsupport::DeadAddress();

  // All roads run at once; the refused connect waits out the driver's
  // server selection (30 s) before its read of the field list fails.
  testsupport::Program refused_connect(Config({dead, kWorkPassword, dead, kHighPassword}));
  testsupport::Program refused_login(Config({live, kWrongPassword, live, kWrongPassword}));
  testsupport::Program refused_target_login(Config({live, kWorkPassword, live, kWrongPassword}));
  testsupport::Program refused_writes(Config({live, kWorkPassword, live, kHighPassword}));
  testsupport::Program no_client(Config({live, kWorkPassword, "bad host/x", kHighPassword}));
  // Credentials written into the addresses themselves: every handle is
  // refused, and the process stays up with a trace at every firing.
  testsupport::Program in_address(Config({kWorkUser + ":" + kWorkPassword + "@" + live, "",
                                          kHighUser + ":" + kHighPassword + "@" + live, ""}));

  // A field list that cannot be read ends only the pass.
  EXPECT_TRUE(refused_login.WaitForStderr([](const std::string& err) {
    return Has(err, "[debug [字段顺序配置读取失败： Authentication failed.]]\n");
  })) << refused_login.Stderr();
  EXPECT_FALSE(refused_login.WaitForExit(seconds(3))) << refused_login.Stderr();
  EXPECT_FALSE(Has(refused_login.Stderr(), "字段顺序配置为空")) << refused_login.Stderr();

  // Each look-up on the target waits out server selection, as for a store
  // that is down; the pass is under way.
  EXPECT_TRUE(refused_target_login.WaitForStderr(
      [](const std::string& err) { return Has(err, "[debug [开始处理任务数据： G0 E]]"); }))
      << refused_target_login.Stderr();

  EXPECT_TRUE(refused_writes.WaitForStderr([](const std::string& err) {
    return Has(err, "v_taginfo 不是文档，跳过标签记录：") && Has(err, "所有任务处理完毕");
  })) << refused_writes.Stderr();
  const std::string writes = refused_writes.Stderr();
  EXPECT_TRUE(Has(writes, "更新错误 The update path ' refused'")) << writes;
  EXPECT_TRUE(Has(writes, "overflows int64")) << writes;
  EXPECT_TRUE(Has(writes, "入库错误，请检查")) << writes;

  EXPECT_TRUE(no_client.WaitForStderr([](const std::string& err) {
    return Has(err, "the store handle has no client") && Has(err, "could not be read");
  })) << no_client.Stderr();
  EXPECT_TRUE(Has(no_client.Stderr(), "mgo init error: "));

  EXPECT_TRUE(in_address.WaitForStderr([](const std::string& err) {
    return testsupport::Occurrences(err, "the store handle has no client") >= 2;
  })) << in_address.Stderr();
  EXPECT_TRUE(in_address.Running());
  EXPECT_EQ(testsupport::Occurrences(in_address.Stderr(),
                  "mgo init error: a host of the address may not contain '/', '?', '@' or '#'\n"),
            3u)
      << in_address.Stderr();
  EXPECT_EQ(testsupport::Occurrences(in_address.Stdout(), "addr:******@" + live + " "), 2u) << in_address.Stdout();

  EXPECT_TRUE(refused_connect.WaitForStderr(
      [](const std::string& err) {
        return Has(err, "[debug [字段顺序配置读取失败： No suitable servers");
      },
      seconds(120)))
      << refused_connect.Stderr();
  EXPECT_FALSE(refused_connect.WaitForExit(seconds(3))) << refused_connect.Stderr();
  EXPECT_TRUE(refused_target_login.Running());

  const std::vector<std::pair<const testsupport::Program*, std::string>> roads = {
      {&refused_connect, "refused connect"},
      {&refused_login, "refused login"},
      {&refused_target_login, "refused target login"},
      {&refused_writes, "refused writes and a record passed over"},
      {&no_client, "no client"},
      {&in_address, "credentials in the address"}};
  for (const auto& [program, road] : roads) ExpectNoPassword(*program, road);
}

TEST(Secrets, HandleWithBothCredentialsReadsAndWritesOthersAreRefused) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool admitted;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"both set", kWorkUser, kWorkPassword, true, ""},
      {"only the user name", kWorkUser, "", false, "SaveError Command insert requires authentication"},
      {"only the password", "", kWorkPassword, false,
       "SaveError Command insert requires authentication"},
      {"wrong password", kWorkUser, kWrongPassword, false, "SaveError Authentication failed."},
  };
  for (const Case& c : cases) {
    const auto handle =
        testsupport::OpenHandle(testsupport::Store().address(), "authcheck", 2, c.user, c.password);
    testsupport::StderrCapture capture;
    util::Value record(Document{{"case", c.name}});
    const std::string id = handle->Save("records", record);
    util::Value filter(Document{{"case", c.name}}), none;
    mongodb::OpFailure failure;
    const std::optional<List> found =
        handle->Find("records", filter, none, none, false, -1, -1, &failure);
    capture.Settle();
    ASSERT_TRUE(found) << c.name;
    if (c.admitted) {
      EXPECT_EQ(id.size(), 24u) << c.name;
      EXPECT_EQ(found->size(), 1u) << c.name;
      EXPECT_EQ(capture.Text(), "") << c.name;
      EXPECT_FALSE(failure.failed) << c.name;
    } else {
      EXPECT_EQ(id, "") << c.name;
      EXPECT_TRUE(found->empty()) << c.name;
      // Refused credentials hold for every request of the handle: the store
      // does not serve it, whatever the request.
      EXPECT_TRUE(failure.failed) << c.name;
      EXPECT_TRUE(failure.store_unavailable) << c.name << ": " << failure.text;
      const auto lines = testsupport::SplitLines(capture.Text());
      ASSERT_EQ(lines.size(), 1u) << c.name << capture.Text();
      EXPECT_EQ(testsupport::MessageOf(lines[0]), c.refusal) << c.name;
    }
    EXPECT_FALSE(Has(capture.Text(), kWorkPassword)) << c.name;
  }
}

}  // namespace
