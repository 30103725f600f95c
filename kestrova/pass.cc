#include "kestrova/pass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/fieldmask.h"
#include "kestrova/startup.h"
#include "mongodb/bson_codec.h"
#include "mongodb/normalize.h"
#include "mongodb/stream.h"
#include "util/clock.h"
#include "util/common.h"
#include "util/config.h"
#include "util/failure.h"
#include "util/logger.h"
#include "util/scope_exit.h"
#include "util/text.h"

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

constexpr const char* kMaskField = "field_bitvalue";
constexpr const char* kComeInField = "i_comeintime";
constexpr const char* kUpdateField = "i_updatetime";

// A value of a record that the store found decodable, as decoding gives it.
Value Decoded(const bson_iter_t& element) {
  Value value;
  std::string error;
  mongodb::DecodeValue(element, value, &error);
  return value;
}

// The text of a string element, in the element's bytes; "" for any other
// type, as util::ObjToString gives for its decoded value.
std::string_view TextOf(const bson_iter_t& element) {
  if (!BSON_ITER_HOLDS_UTF8(&element)) return "";
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&element, &length);
  return std::string_view(text, length);
}

// The identifier an element holds, when it holds an ObjectId.
std::optional<util::ObjectId> ObjectIdIn(const bson_iter_t& element) {
  if (!BSON_ITER_HOLDS_OID(&element)) return std::nullopt;
  return mongodb::ObjectIdOf(*bson_iter_oid(&element));
}

// The text of a record's identifier.
std::string IdText(const bson_iter_t& element) { return mongodb::BsonIdToSId(Decoded(element)); }

// The text of the target identifier: the base information's "id" when it
// has one, in the tag record's bytes, else the tag record's own identifier,
// written into `own`.
std::string_view LookupText(const mongodb::DecodedFields& base, const bson_t* tag,
                            std::string& own) {
  bson_iter_t id;
  if (base.Find("id", &id)) return TextOf(id);
  if (mongodb::FindLastField(tag, "_id", &id)) own = IdText(id);
  return own;
}

// What one task's record steps share.
struct TaskContext {
  const Document& task;
  const std::string& source;
  const FieldPositions& field_list;
  const CarriedFields& carried;
  const std::string& target_collection;
};

// The "$set" part of a carried source record's mark.
class SourceMark : public mongodb::SetWriter {
 public:
  explicit SourceMark(std::int64_t now) : now_(now) {}

  bool Write(bson_t* set, std::string*) const override {
    BSON_APPEND_INT32(set, "is_return_highdata", 1);
    BSON_APPEND_INT64(set, "return_highdatetime", now_);
    return true;
  }

 private:
  std::int64_t now_;
};

// The "$set" part of one record's upsert.
class CarriedRecord : public mongodb::SetWriter {
 public:
  CarriedRecord(const CarriedFields& fields, const mongodb::DecodedFields& base,
                std::uint64_t mask, std::int64_t come_in, std::int64_t updated)
      : fields_(fields), base_(base), mask_(mask), come_in_(come_in), updated_(updated) {}

  bool Write(bson_t* set, std::string* error) const override {
    return fields_.Write(base_, mask_, come_in_, updated_, set, error);
  }

 private:
  const CarriedFields& fields_;
  const mongodb::DecodedFields& base_;
  std::uint64_t mask_;
  std::int64_t come_in_;
  std::int64_t updated_;
};

// Carries one source record. True when a store operation for it failed
// because the store or the connection could not serve: the record may then
// be passed over, carried without its mark, or carried in part, and its task
// must be read again. A record refused for itself gives false; it would be
// refused at every firing.
//
// Identifiers that are ObjectIds go to the store as they are: their text,
// which the store operations also take, always converts back to them.
bool CarryRecord(const TaskContext& ctx, const bson_t* record, std::int64_t count) {
  bson_iter_t source_id;
  const bool has_id = mongodb::FindLastField(record, "_id", &source_id);
  const std::optional<util::ObjectId> source_oid =
      has_id ? ObjectIdIn(source_id) : std::nullopt;
  // The identifier's text is written only into messages, and sent only when
  // the identifier is no ObjectId.
  const auto infoID = [&] { return has_id ? IdText(source_id) : std::string(); };
  if (count % 1000 == 0) {
    Debug(" " + util::FormatValue(FieldOf(ctx.task, "s_entname")) + "  deal current --- " +
          std::to_string(count));
  }

  // The tag record stays in the BSON it came in: only the tag information's
  // keys, the target identifier and the tag record's own identifier are
  // read, and the base information goes into the upsert as it came.
  Value no_projection;
  mongodb::OpFailure failure;
  const std::optional<mongodb::OwnedBson> tag =
      source_oid ? Mgo->FindBsonById("marked", *source_oid, no_projection, &failure)
                 : Mgo->FindBsonById("marked", infoID(), no_projection, &failure);
  if (!tag) throw util::Failure("the tag record of " + infoID() + " could not be read");
  if (failure.store_unavailable) return true;
  if (tag->get() == nullptr) return false;
  bson_iter_t taginfo;
  if (!mongodb::FindLastField(tag->get(), "v_taginfo", &taginfo) ||
      BSON_ITER_HOLDS_NULL(&taginfo)) {
    return false;
  }
  // Tag information of another kind names no field: the record is passed
  // over as one without base information would be, and named, since it
  // waits for someone to mend it.
  if (!BSON_ITER_HOLDS_DOCUMENT(&taginfo)) {
    bson_iter_t tag_id;
    const std::string tag_id_text =
        mongodb::FindLastField(tag->get(), "_id", &tag_id) ? IdText(tag_id) : infoID();
    Debug("v_taginfo 不是文档，跳过标签记录：", tag_id_text,
          util::KindName(mongodb::KindOf(taginfo)));
    return false;
  }
  // The tag and base information are opened as decoding opens a nested
  // document, so that they read as they did when the tag record was found
  // decodable.
  bson_iter_t marked;
  if (!bson_iter_recurse(&taginfo, &marked)) {
    throw util::Failure("\"v_taginfo\" of tag record " + infoID() + " cannot be opened");
  }
  const std::uint64_t mask = calculateFlag(marked, ctx.field_list);

  bson_iter_t baseinfo;
  if (!mongodb::FindLastField(tag->get(), "v_baseinfo", &baseinfo) ||
      !BSON_ITER_HOLDS_DOCUMENT(&baseinfo)) {
    return false;
  }
  const mongodb::DecodedFields base_fields(baseinfo);
  std::string own_id;
  const std::string_view lookup = LookupText(base_fields, tag->get(), own_id);
  const std::optional<util::ObjectId> target = util::ObjectId::FromHex(lookup);

  std::optional<bool> exists;
  if (target) {
    exists = MgoB->FindsById("bidding", *target, no_projection, &failure);
  } else {
    const std::optional<mongodb::OwnedBson> found =
        MgoB->FindBsonById("bidding", std::string(lookup), no_projection, &failure);
    if (found) exists = found->get() != nullptr;
  }
  if (!exists) {
    throw util::Failure("the record " + std::string(lookup) + " of \"bidding\" could not be read");
  }
  if (failure.store_unavailable) return true;
  // A text that is no identifier finds nothing, so a record found means
  // `target` holds its identifier.
  if (!*exists || !target) return false;

  mongodb::Bson where;
  mongodb::AppendObjectId(where.get(), "_id", *target);
  const std::int64_t come_in = Now();
  const CarriedRecord carried(ctx.carried, base_fields, mask, come_in, Now());
  if (!MgoH->Update(ctx.target_collection, where.get(), carried, true, false, &failure)) {
    Debug("任务 ", FieldOf(ctx.task, "s_groupname"), infoID(), "入库错误，请检查");
    return failure.store_unavailable;
  }
  const SourceMark mark(Now());
  if (source_oid) {
    Mgo->UpdateById(ctx.source, *source_oid, mark, &failure);
  } else {
    Mgo->UpdateById(ctx.source, Value(infoID()), mark, &failure);
  }
  return failure.store_unavailable;
}

Value CountValue(std::int64_t count) {
  if (count <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(count));
  }
  return Value(count);
}

void CarryTask(mongodb::MgoSess& sess, const Document& task, const FieldPositions& field_list,
               const CarriedFields& carried) {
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
  const TaskContext ctx{task, source, field_list, carried, target_collection};
  std::int64_t count = 0;
  std::int64_t store_failed = 0;
  const bson_t* record = nullptr;
  for (; iter.NextBson(&record); ++count) {
    if (CarryRecord(ctx, record, count)) ++store_failed;
  }

  Debug("任务: ", FieldOf(task, "s_entname"), "数据表: ", source, " 处理总数为: ", count,
        "分配的数据总量为: ", FieldOf(task, "i_givenum"));
  if (count == 0) {
    Debug(FieldOf(task, "s_entname"), "数据表：", source, "获取的数据总数为：", count,
          "分配的数据总量为：", FieldOf(task, "i_givenum"));
  }
  // A task is done only when every record of its collection was read and
  // none was lost to the store; otherwise it stays eligible, and the next
  // firing reads it whole again. A read refused before it opened read
  // nothing, so the task stays eligible as any task without records does.
  if ((iter.Failed() && !iter.Refused()) || store_failed > 0) {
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

CarriedFields::CarriedFields(const std::string& no_fields)
    : excluded_(util::SplitAtCommas(no_fields)),
      replaced_or_excluded_(excluded_.begin(), excluded_.end()) {
  replaced_or_excluded_.insert(replaced_or_excluded_.end(),
                               {kMaskField, kComeInField, kUpdateField});
}

bool CarriedFields::Write(const mongodb::DecodedFields& base, std::uint64_t mask,
                          std::int64_t come_in, std::int64_t updated, bson_t* set,
                          std::string* error) const {
  // The elements of the "$set" part sit one level inside the update.
  constexpr int kSetDepth = 1;
  if (!mongodb::AppendAsDecoded(base, replaced_or_excluded_, kSetDepth, set, error)) return false;
  const auto kept = [this](std::string_view name) {
    return std::find(excluded_.begin(), excluded_.end(), name) == excluded_.end();
  };
  if (kept(kMaskField)) {
    // A mask with its highest bit set is refused with the encoder's reason.
    if (mask > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return mongodb::EncodeValue(kMaskField, Value(mask), set, error);
    }
    BSON_APPEND_INT64(set, kMaskField, static_cast<std::int64_t>(mask));
  }
  if (kept(kComeInField)) BSON_APPEND_INT64(set, kComeInField, come_in);
  if (kept(kUpdateField)) BSON_APPEND_INT64(set, kUpdateField, updated);
  return true;
}

void kestrova() {
  try {
    mongodb::MgoSess sess = Mgo->GetMgoConn();
    util::ScopeExit detach([&] { Mgo->DestoryMongoConn(sess); });

    Value no_filter, by_sort("{\"sort\":1}"), no_projection;
    mongodb::OpFailure failure;
    const std::optional<List> field_list =
        Mgo->Find("high_fields", no_filter, by_sort, no_projection, false, -1, -1, &failure);
    if (!field_list) throw util::Failure("the field list could not be read");
    // A read that failed says nothing of the configuration: the next firing
    // reads the field list again.
    if (failure.failed) {
      Debug("字段顺序配置读取失败：", failure.text);
      return;
    }
    if (field_list->empty()) {
      Debug("字段顺序配置为空");
      // The process ends here without unwinding: no exit step of this pass
      // or of any other running pass runs.
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(1);
    }
    const FieldPositions positions(*field_list);
    for (const FieldPositions::Unplaceable& entry : positions.unplaceable()) {
      Debug("字段顺序配置项位置无效，不参与标记：", entry.name, entry.position);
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

    const CarriedFields carried(noFields);
    for (const Value& task : *tasks) CarryTask(sess, task.AsDocument(), positions, carried);
    Debug("所有任务处理完毕");
  } catch (...) {
    util::Catch();
  }
}

}  // namespace job
