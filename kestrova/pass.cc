#include "kestrova/pass.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "kestrova/fieldmask.h"
#include "kestrova/startup.h"
#include "mongodb/normalize.h"
#include "mongodb/stream.h"
#include "util/clock.h"
#include "util/common.h"
#include "util/config.h"
#include "util/failure.h"
#include "util/logger.h"
#include "util/scope_exit.h"

namespace job {

namespace {

using util::Debug;
using util::Document;
using util::List;
using util::Value;

std::int64_t Now() { return static_cast<std::int64_t>(util::NowSeconds()); }

// A field of a record as read, nothing when the record lacks it.
Value FieldOf(const Document& record, const char* key) {
  const Value* value = record.Find(key);
  return value == nullptr ? Value() : *value;
}

std::string ConfigText(const Document& block, const char* key) {
  return util::ObjToString(FieldOf(block, key));
}

// The exclusion list cut at every comma, nothing trimmed.
List ExcludedNames(const std::string& names) {
  List out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = names.find(',', start);
    out.emplace_back(names.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// What one task's record steps share.
struct TaskContext {
  const Document& task;
  const std::string& source;
  const List& field_list;
  const List& excluded;
  const std::string& target_collection;
};

// Carries one source record. True when a store operation for it failed
// because the store or the connection could not serve: the record may then
// be passed over, carried without its mark, or carried in part, and its task
// must be read again. A record refused for itself gives false; it would be
// refused at every firing.
bool CarryRecord(const TaskContext& ctx, const Document& tmp, std::int64_t count) {
  const std::string infoID = mongodb::BsonIdToSId(FieldOf(tmp, "_id"));
  if (count % 1000 == 0) {
    Debug(" " + util::FormatValue(FieldOf(ctx.task, "s_entname")) + "  deal current --- " +
          std::to_string(count));
  }

  Value no_projection;
  mongodb::OpFailure failure;
  const std::optional<Document> tag =
      Mgo->FindById("marked", infoID, no_projection, &failure);
  if (!tag) throw util::Failure("the tag record of " + infoID + " could not be read");
  if (failure.store_unavailable) return true;
  const Value* taginfo = tag->Find("v_taginfo");
  if (taginfo == nullptr || taginfo->IsNull()) return false;
  if (taginfo->IfDocument() == nullptr) {
    throw util::Failure("\"v_taginfo\" of tag record " + infoID + " is " +
                        util::KindName(taginfo->kind()) + ", not a Document");
  }
  const std::uint64_t mask = calculateFlag(*taginfo->IfDocument(), ctx.field_list);

  const Value* baseinfo = tag->Find("v_baseinfo");
  if (baseinfo == nullptr || baseinfo->IfDocument() == nullptr) return false;
  const Document& base = *baseinfo->IfDocument();
  const Value* id = base.Find("id");
  const std::string lookup =
      id != nullptr ? util::ObjToString(*id) : mongodb::BsonIdToSId(FieldOf(*tag, "_id"));

  const std::optional<Document> existing =
      MgoB->FindById("bidding", lookup, no_projection, &failure);
  if (!existing) throw util::Failure("the record " + lookup + " of \"bidding\" could not be read");
  if (failure.store_unavailable) return true;
  if (existing->empty()) return false;

  Value where(Document{{"_id", mongodb::StringTOBsonId(lookup)}});
  Document carried = base;
  carried.Set("field_bitvalue", mask);
  carried.Set("i_comeintime", Now());
  carried.Set("i_updatetime", Now());
  for (const Value& name : ctx.excluded) carried.Erase(name.AsString());
  Value upsert(Document{{"$set", std::move(carried)}});

  if (!MgoH->Update(ctx.target_collection, where, upsert, true, false, &failure)) {
    Debug("任务 ", FieldOf(ctx.task, "s_groupname"), infoID, "入库错误，请检查");
    return failure.store_unavailable;
  }
  Value mark(Document{{"$set", Document{{"is_return_highdata", std::int32_t{1}},
                                        {"return_highdatetime", Now()}}}});
  Mgo->UpdateById(ctx.source, Value(infoID), mark, &failure);
  return failure.store_unavailable;
}

Value CountValue(std::int64_t count) {
  if (count <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(count));
  }
  return Value(count);
}

void CarryTask(mongodb::MgoSess& sess, const Document& task, const List& field_list,
               const List& excluded) {
  Debug("开始处理任务数据：", FieldOf(task, "s_groupname"), FieldOf(task, "s_entname"));
  const std::string taskID = mongodb::BsonIdToSId(FieldOf(task, "_id"));
  const std::string source = util::ObjToString(FieldOf(task, "s_sourceinfo"));
  const std::string target_collection = ConfigText(biddingHConf, "coll");

  Value source_query(Document{{"s_grouptaskid", Document{{"$exists", std::int32_t{1}}}}});
  mongodb::MgoIter iter = sess.DB(ConfigText(bidddingConf, "db"))
                              .C(source)
                              .Find(source_query)
                              .Select(Value())
                              .Iter();
  const TaskContext ctx{task, source, field_list, excluded, target_collection};
  std::int64_t count = 0;
  std::int64_t store_failed = 0;
  Document tmp;
  for (; iter.Next(tmp); ++count) {
    if (CarryRecord(ctx, tmp, count)) ++store_failed;
  }

  Debug("任务: ", FieldOf(task, "s_entname"), "数据表: ", source, " 处理总数为: ", count,
        "分配的数据总量为: ", FieldOf(task, "i_givenum"));
  if (count == 0) {
    Debug(FieldOf(task, "s_entname"), "数据表：", source, "获取的数据总数为：", count,
          "分配的数据总量为：", FieldOf(task, "i_givenum"));
  }
  // A task is done only when every record of its collection was read and
  // none was lost to the store; otherwise it stays eligible, and the next
  // firing reads it whole again.
  if (iter.Failed() || store_failed > 0) {
    Debug("任务 ", FieldOf(task, "s_groupname"), "留待下次执行，遇到存储故障的数据数：",
          store_failed);
  } else if (count > 0) {
    Value task_mark(Document{{"$set", Document{{"is_return_highdata", std::int32_t{1}}}}});
    Mgo->UpdateById("f_task", Value(taskID), task_mark);
    Value result(Document{{"task_id", taskID},
                          {"kestrova_count", CountValue(count)},
                          {"given_count", FieldOf(task, "i_givenum")},
                          {"createtime", Now()},
                          {"updatetime", Now()}});
    Mgo->Save("high_result", result);
  }
  Debug(FieldOf(task, "s_groupname"), "数据处理完毕");
}

}  // namespace

void kestrova() {
  try {
    mongodb::MgoSess sess = Mgo->GetMgoConn();
    util::ScopeExit detach([&] { Mgo->DestoryMongoConn(sess); });

    Value no_filter, by_sort("{\"sort\":1}"), no_projection;
    mongodb::OpFailure failure;
    const std::optional<List> field_list =
        Mgo->Find("high_fields", no_filter, by_sort, no_projection, false, -1, -1, &failure);
    if (!field_list) throw util::Failure("the field list could not be read");
    if (failure.failed) Debug("字段顺序配置读取失败：", failure.text);
    if (field_list->empty()) {
      Debug("字段顺序配置为空");
      // The process ends here without unwinding: no exit step of this pass
      // or of any other running pass runs.
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(1);
    }

    Value task_query(Document{{"s_stype", "group"},
                              {"s_status", "已完成"},
                              {"is_return_highdata", Document{{"$exists", std::int32_t{0}}}}});
    Value no_sort;
    const std::optional<List> tasks =
        Mgo->Find("f_task", task_query, no_sort, no_projection, false, -1, -1, &failure);
    if (!tasks) throw util::Failure("the task list could not be read");
    if (failure.failed) Debug("任务列表读取失败：", failure.text);
    Debug("本次处理任务总数：", static_cast<std::int64_t>(tasks->size()));

    const List excluded = ExcludedNames(noFields);
    for (const Value& task : *tasks) CarryTask(sess, task.AsDocument(), *field_list, excluded);
    Debug("所有任务处理完毕");
  } catch (...) {
    util::Catch();
  }
}

}  // namespace job
