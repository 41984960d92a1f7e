/*
 * Keeps one running total of token counts per app and sums those totals by app owner. New counts
 * are folded into the app's row inside SQL, so no total is read into memory and written back. The
 * owner comes from the app table at read time, so past usage follows an app that changes hands.
 * One shared field list serves both JSON directions.
 */
#include "store/usage.h"

#include "base/fields.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

namespace {

// Runs with an encoder or a decoder as io, so a key added here is written and read alike. The
// first failing field ends the walk.
template <typename IO, typename R>
Status UsageFields(IO& io, R& v) {
  VN_TRY(io("input_tokens", v.input_tokens));
  VN_TRY(io("output_tokens", v.output_tokens));
  VN_TRY(io("cache_write_tokens", v.cache_write_tokens));
  VN_TRY(io("cache_read_tokens", v.cache_read_tokens));
  return Ok();
}

}  // namespace

Json AssistantUsageToJSON(const AssistantUsage& u) {
  return fields::Encode(u, [](auto& io, auto& r) { return UsageFields(io, r); });
}

Result<AssistantUsage> AssistantUsageFromJSON(const Json& j) {
  AssistantUsage u;
  VN_TRY(fields::Decode(j, &u, [](auto& io, auto& r) { return UsageFields(io, r); }));
  return u;
}

// Nothing is stored when no app has the name.
Status Store::AddAssistantUsage(std::string_view app_name, const AssistantUsage& u) {
  // The SELECT finds the app and feeds the insert in one statement; an unknown name yields no row
  // and still returns ok. On a conflict the counts add up: 100 stored input tokens plus 20 new
  // ones give 120, while updated_at is simply replaced.
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO app_usage (app_id, input_tokens, output_tokens, cache_write_tokens, "
        "cache_read_tokens, updated_at) "
        "SELECT id, ?, ?, ?, ?, ? FROM app WHERE name = ? AND id != '' "
        "ON CONFLICT(app_id) DO UPDATE SET "
        "input_tokens = input_tokens + excluded.input_tokens, "
        "output_tokens = output_tokens + excluded.output_tokens, "
        "cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens, "
        "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
        "updated_at = excluded.updated_at",
        {u.input_tokens, u.output_tokens, u.cache_write_tokens, u.cache_read_tokens, Time::Now(),
         app_name}));
  });
}

// The inner join leaves out owners whose apps have no usage row, so a missing key means zero.
Result<std::map<std::string, AssistantUsage>> Store::UsageByOwner() {
  struct Sum {
    std::string owner;
    AssistantUsage u;
  };
  return withConn([&](Conn& c) -> Result<std::map<std::string, AssistantUsage>> {
    VN_ASSIGN_OR_RETURN(
        auto sums,
        queryList<Sum>(c,
                       "SELECT a.owner_id, SUM(u.input_tokens), SUM(u.output_tokens), "
                       "SUM(u.cache_write_tokens), SUM(u.cache_read_tokens) "
                       "FROM app_usage u JOIN app a ON a.id = u.app_id AND a.id != '' "
                       "GROUP BY a.owner_id",
                       {}, [](Row& row, Sum* s) {
                         return row.Scan(&s->owner, &s->u.input_tokens, &s->u.output_tokens,
                                         &s->u.cache_write_tokens, &s->u.cache_read_tokens);
                       }));
    std::map<std::string, AssistantUsage> out;
    // GROUP BY gives one row per owner, so no assignment overwrites an earlier sum.
    for (Sum& s : sums) out[s.owner] = s.u;
    return out;
  });
}

}  // namespace vennic::store
