#include "mongodb/bson_codec.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace mongodb {

namespace {

using util::Document;
using util::Kind;
using util::List;
using util::Value;

// Deeper structures are refused rather than risking the thread's stack.
constexpr int kMaxDepth = 1000;

bool EncodeAt(std::string_view key, const Value& value, bson_t* out,
              std::string* error, int depth);

bool EncodeEntries(const Document& doc, bson_t* out, std::string* error, int depth) {
  for (const auto& [key, value] : doc) {
    if (!EncodeAt(key, value, out, error, depth)) return false;
  }
  return true;
}

bool AppendFailed(std::string_view key, std::string* error) {
  *error = "cannot encode field \"" + std::string(key) +
           "\": the key is not valid in BSON or the document is too large";
  return false;
}

bool EncodeAt(std::string_view key, const Value& value, bson_t* out,
              std::string* error, int depth) {
  if (key.find('\0') != std::string_view::npos) return AppendFailed(key, error);
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  bool ok = true;
  switch (value.kind()) {
    case Kind::kNull:
      ok = bson_append_null(out, k, klen);
      break;
    case Kind::kString: {
      const std::string& s = value.AsString();
      ok = bson_append_utf8(out, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Kind::kBool:
      ok = bson_append_bool(out, k, klen, value.AsBool());
      break;
    case Kind::kInt32:
      ok = bson_append_int32(out, k, klen, value.AsInt32());
      break;
    case Kind::kInt64:
      ok = bson_append_int64(out, k, klen, value.AsInt64());
      break;
    case Kind::kUInt64: {
      const std::uint64_t u = value.AsUInt64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "cannot encode field \"%.40s\": %" PRIu64 " overflows int64",
                      std::string(key).c_str(), u);
        *error = buf;
        return false;
      }
      ok = bson_append_int64(out, k, klen, static_cast<std::int64_t>(u));
      break;
    }
    case Kind::kDouble:
      ok = bson_append_double(out, k, klen, value.AsDouble());
      break;
    case Kind::kObjectId: {
      bson_oid_t oid;
      bson_oid_init_from_data(&oid, value.AsObjectId().bytes.data());
      ok = bson_append_oid(out, k, klen, &oid);
      break;
    }
    case Kind::kDocument: {
      if (depth >= kMaxDepth) {
        *error = "document nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      bson_t child;
      if (!bson_append_document_begin(out, k, klen, &child)) return AppendFailed(key, error);
      const bool inner = EncodeEntries(value.AsDocument(), &child, error, depth + 1);
      if (!bson_append_document_end(out, &child) && inner) return AppendFailed(key, error);
      return inner;
    }
    case Kind::kList: {
      if (depth >= kMaxDepth) {
        *error = "document nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      bson_t child;
      if (!bson_append_array_begin(out, k, klen, &child)) return AppendFailed(key, error);
      bool inner = true;
      std::size_t index = 0;
      for (const Value& member : value.AsList()) {
        const std::string member_key = std::to_string(index++);
        if (!EncodeAt(member_key, member, &child, error, depth + 1)) {
          inner = false;
          break;
        }
      }
      if (!bson_append_array_end(out, &child) && inner) return AppendFailed(key, error);
      return inner;
    }
    case Kind::kRaw: {
      // A raw value is held as a one-element document; append its element
      // under the new key.
      const std::string& bytes = value.AsRaw().bytes;
      bson_t holder;
      bson_iter_t it;
      if (!bson_init_static(&holder, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            bytes.size()) ||
          !bson_iter_init(&it, &holder) || !bson_iter_next(&it)) {
        *error = "cannot encode field \"" + std::string(key) + "\": corrupt raw value";
        return false;
      }
      ok = bson_append_iter(out, k, klen, &it);
      break;
    }
  }
  return ok ? true : AppendFailed(key, error);
}

bool DecodeEntries(bson_iter_t* it, Document& out, std::string* error, int depth);

bool DecodeList(bson_iter_t* it, List& out, std::string* error, int depth);

bool DecodeCurrent(bson_iter_t* it, Value& out, std::string* error, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out = Value(bson_iter_double(it));
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      out = Value(std::string(s, len));
      return true;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) {
        *error = "document nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        *error = "corrupt nested document";
        return false;
      }
      if (bson_iter_type(it) == BSON_TYPE_DOCUMENT) {
        Document doc;
        const bool ok = DecodeEntries(&child, doc, error, depth + 1);
        out = Value(std::move(doc));
        return ok;
      }
      List list;
      const bool ok = DecodeList(&child, list, error, depth + 1);
      out = Value(std::move(list));
      return ok;
    }
    case BSON_TYPE_OID: {
      util::ObjectId id;
      const bson_oid_t* oid = bson_iter_oid(it);
      std::copy(std::begin(oid->bytes), std::end(oid->bytes), id.bytes.begin());
      out = Value(id);
      return true;
    }
    case BSON_TYPE_BOOL:
      out = Value(bson_iter_bool(it));
      return true;
    case BSON_TYPE_NULL:
      out = Value();
      return true;
    case BSON_TYPE_INT32:
      out = Value(bson_iter_int32(it));
      return true;
    case BSON_TYPE_INT64:
      out = Value(bson_iter_int64(it));
      return true;
    default: {
      Bson holder;
      if (!bson_append_iter(holder.get(), "", 0, it)) {
        *error = "corrupt value";
        return false;
      }
      util::RawBson raw;
      raw.type = static_cast<std::uint8_t>(bson_iter_type(it));
      raw.bytes.assign(reinterpret_cast<const char*>(bson_get_data(holder.get())),
                       holder.get()->len);
      out = Value(std::move(raw));
      return true;
    }
  }
}

bool DecodeEntries(bson_iter_t* it, Document& out, std::string* error, int depth) {
  while (bson_iter_next(it)) {
    std::uint32_t key_len = bson_iter_key_len(it);
    std::string key(bson_iter_key(it), key_len);
    Value value;
    const bool ok = DecodeCurrent(it, value, error, depth);
    out.Set(std::move(key), std::move(value));
    if (!ok) return false;
  }
  if (it->err_off != 0) {
    *error = "corrupt BSON at offset " + std::to_string(it->err_off);
    return false;
  }
  return true;
}

bool DecodeList(bson_iter_t* it, List& out, std::string* error, int depth) {
  while (bson_iter_next(it)) {
    Value value;
    const bool ok = DecodeCurrent(it, value, error, depth);
    out.push_back(std::move(value));
    if (!ok) return false;
  }
  if (it->err_off != 0) {
    *error = "corrupt BSON at offset " + std::to_string(it->err_off);
    return false;
  }
  return true;
}

}  // namespace

bool EncodeDocument(const Document& doc, bson_t* out, std::string* error) {
  return EncodeEntries(doc, out, error, 0);
}

bool EncodeValue(std::string_view key, const Value& value, bson_t* out,
                 std::string* error) {
  return EncodeAt(key, value, out, error, 0);
}

bool DecodeDocument(const bson_t* in, Document& out, std::string* error) {
  out.Clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) {
    *error = "corrupt BSON document";
    return false;
  }
  return DecodeEntries(&it, out, error, 0);
}

}  // namespace mongodb
