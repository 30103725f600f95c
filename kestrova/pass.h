// The transfer pass: carries every finished grouping task's tagged records
// from the working store into the target store, marks them and the task, and
// stores one result record per task. A task whose read failed, or one of
// whose records met a store it could not use, is left unmarked for the next
// firing. It reads only the start-up globals and reports through the console
// log; an unexpected failure ends the pass (not the process) after the
// catch-all's trace.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mongodb/bson_codec.h"

namespace job {

// One pass. Ends the process with status 1 when the store delivers an empty
// field list; a field list that cannot be read ends only the pass.
void kestrova();

// What a carried record is upserted with, written straight from the base
// information's BSON: the base information as it was read, with
// "field_bitvalue", "i_comeintime" and "i_updatetime" set, then every name
// of the exclusion list removed. Holds the exclusion list ("no_fields" cut
// at every comma, nothing trimmed); neither copied nor moved.
class CarriedFields {
 public:
  explicit CarriedFields(const std::string& no_fields);
  CarriedFields(const CarriedFields&) = delete;
  CarriedFields& operator=(const CarriedFields&) = delete;

  // Appends the fields of the "$set" part for the base information `base`
  // to `set`: what decoding `base` would hold (a repeated key keeps its last
  // value), "field_bitvalue" = `mask` as a 64-bit integer, "i_comeintime" =
  // `come_in`, "i_updatetime" = `updated`, all without the excluded names.
  // False, with the reason in `error`, when they cannot be encoded (a mask
  // with bit 63 set).
  bool Write(const mongodb::DecodedFields& base, std::uint64_t mask, std::int64_t come_in,
             std::int64_t updated, bson_t* set, std::string* error) const;

 private:
  std::vector<std::string> excluded_;
  // The names of base information that is not copied: the excluded ones
  // and the three that are set.
  std::vector<std::string_view> replaced_or_excluded_;
};

}  // namespace job
