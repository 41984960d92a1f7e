/*
 * Stores providers, each owned by one owner or, with an empty owner_id, by the whole instance.
 * Every read selects the same column list through providerSelect and differs only in its filter
 * and order, and scanProvider fills the record by position. Writes that change or delete a row go
 * by id and report ErrProviderNotFound when nothing matched. The client secret is stored and read
 * with the rest of the record but stays out of the JSON.
 */
#include "store/provider.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// Has a key for each column except client_secret, which must not be added here, or it would appear
// wherever the JSON goes. Empty fields keep their keys.
Json ProviderToJSON(const Provider& p) {
  return fields::Encode(p, [](auto& io, auto& r) -> Status {
    VN_TRY(io("ID", r.id));
    VN_TRY(io("OwnerID", r.owner_id));
    VN_TRY(io("Name", r.name));
    VN_TRY(io("Label", r.label));
    VN_TRY(io("Kind", r.kind));
    VN_TRY(io("Scopes", r.scopes));
    VN_TRY(io("Issuer", r.issuer));
    VN_TRY(io("AuthURL", r.auth_url));
    VN_TRY(io("TokenURL", r.token_url));
    VN_TRY(io("ClientID", r.client_id));
    VN_TRY(io("AuthParams", r.auth_params));
    VN_TRY(io("LongLived", r.long_lived));
    VN_TRY(io("URL", r.url));
    VN_TRY(io("Help", r.help));
    VN_TRY(io("NameHint", r.name_hint));
    VN_TRY(io("ScopeOptions", r.scope_options));
    VN_TRY(io("UserToken", r.user_token));
    VN_TRY(io("ShortDescription", r.short_description));
    VN_TRY(io("LongDescription", r.long_description));
    VN_TRY(io("AllowMultiple", r.allow_multiple));
    VN_TRY(io("Icon", r.icon));
    VN_TRY(io("Suggested", r.suggested));
    return io("CreatedAt", r.created_at);
  });
}

namespace {

// The 24 columns, in table order.
constexpr std::string_view kProviderColumns =
    "id, owner_id, name, label, kind, scopes, issuer, auth_url, token_url, client_id, "
    "client_secret, auth_params, long_lived, help, name_hint, url, created_at, scope_options, "
    "user_token, short_description, long_description, allow_multiple, icon, suggested";

// Follows kProviderColumns, not the order of the JSON keys: url, for one, comes after name_hint
// here. Fields are matched by position alone, so two of the same type that trade places would be
// read into each other without an error.
Status scanProvider(Row& row, Provider* p) {
  return row.Scan(&p->id, &p->owner_id, &p->name, &p->label, &p->kind, &p->scopes, &p->issuer,
                  &p->auth_url, &p->token_url, &p->client_id, &p->client_secret, &p->auth_params,
                  &p->long_lived, &p->help, &p->name_hint, &p->url, &p->created_at,
                  &p->scope_options, &p->user_token, &p->short_description,
                  &p->long_description, &p->allow_multiple, &p->icon, &p->suggested);
}

// The tail is pasted into the SQL text, so it must be a literal; values belong in its
// placeholders. An empty WHERE is fine, as AllProviders passes only an ORDER BY.
std::string providerSelect(std::string_view rest) {
  return fmt::format("SELECT {} FROM provider {}", kProviderColumns, rest);
}

}  // namespace

// An id is made up only when the caller gave none, and it is left in the record so the caller can
// use it afterwards. created_at is stored as given; nothing here fills it in.
Status Store::AddProvider(store::Provider* p) {
  if (p->id.empty()) p->id = randomID("pv_");
  return withConn([&](Conn& c) {
    // A clash with a unique key is reported as ErrProviderNameInUse, which lets callers tell a
    // taken name from other failures.
    return mapUnique(
        execStatus(c.Exec(
            fmt::format("INSERT INTO provider ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        kProviderColumns),
            {p->id, p->owner_id, p->name, p->label, p->kind, p->scopes, p->issuer, p->auth_url,
             p->token_url, p->client_id, p->client_secret, p->auth_params, p->long_lived,
             p->help, p->name_hint, p->url, p->created_at, p->scope_options, p->user_token,
             p->short_description, p->long_description, p->allow_multiple, p->icon,
             p->suggested})),
        ErrProviderNameInUse);
  });
}

// Leaves owner_id, name, kind and created_at as they were, even if they differ in the record.
// Everything else is overwritten, client_secret included, so start from a record read from the
// store: one rebuilt from the JSON has no secret and would erase the stored one.
Status Store::UpdateProvider(const store::Provider& p) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE provider SET label = ?, scopes = ?, issuer = ?, auth_url = ?, "
               "token_url = ?, client_id = ?, client_secret = ?, auth_params = ?, "
               "long_lived = ?, help = ?, name_hint = ?, url = ?, scope_options = ?, "
               "user_token = ?, short_description = ?, long_description = ?, "
               "allow_multiple = ?, icon = ?, suggested = ? WHERE id = ?",
               {p.label, p.scopes, p.issuer, p.auth_url, p.token_url, p.client_id,
                p.client_secret, p.auth_params, p.long_lived, p.help, p.name_hint, p.url,
                p.scope_options, p.user_token, p.short_description, p.long_description,
                p.allow_multiple, p.icon, p.suggested, p.id}),
        ErrProviderNotFound);
  });
}

// Changes the secret without needing the rest of the record, so it cannot overwrite another column
// with an old value.
Status Store::UpdateProviderSecretOnly(std::string_view id, std::string_view client_secret) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE provider SET client_secret = ? WHERE id = ?", {client_secret, id}),
        ErrProviderNotFound);
  });
}

// Looks at the id alone and does not compare owners; a caller that cares whose provider it is has
// to check owner_id in the result.
Result<store::Provider> Store::Provider(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<store::Provider>(c, providerSelect("WHERE id = ?"), {id}, ErrProviderNotFound,
                                     scanProvider);
  });
}

// The empty owner sorts first, so the provider of the whole instance wins
// over the owner's own of the same name.
Result<store::Provider> Store::ProviderByName(std::string_view owner_id, std::string_view name) {
  return withConn([&](Conn& c) {
    // With rows for owners '' and 'u1' under the same name, a lookup for 'u1' matches both and the
    // ordering puts '' first. The parentheses matter: AND binds tighter than OR, so without them
    // rows of the owner with other names would match too.
    return queryOne<store::Provider>(
        c, providerSelect("WHERE name = ? AND (owner_id = '' OR owner_id = ?) ORDER BY owner_id"),
        {name, owner_id}, ErrProviderNotFound, scanProvider);
  });
}

// Lists both the instance's providers and the owner's own. When the two share a name, both appear,
// whereas ProviderByName would pick the instance's.
Result<std::vector<store::Provider>> Store::ProvidersFor(std::string_view owner_id) {
  return withConn([&](Conn& c) {
    return queryList<store::Provider>(
        c, providerSelect("WHERE owner_id = '' OR owner_id = ? ORDER BY kind, name"), {owner_id},
        scanProvider);
  });
}

Result<std::vector<store::Provider>> Store::InstanceProviders() {
  return withConn([&](Conn& c) {
    return queryList<store::Provider>(c, providerSelect("WHERE owner_id = '' ORDER BY kind, name"),
                                      {}, scanProvider);
  });
}

// Covers all owners, so the same name can occur more than once.
Result<std::vector<store::Provider>> Store::AllProviders() {
  return withConn([&](Conn& c) {
    return queryList<store::Provider>(c, providerSelect("ORDER BY kind, name"), {},
                                      scanProvider);
  });
}

// Connections that name the provider are left as they are.
Status Store::DeleteProvider(std::string_view id) {
  return withConn([&](Conn& c) {
    // Deleting the same id a second time gives ErrProviderNotFound, unlike RemoveNode, which
    // accepts a missing row.
    return checkAffected(c.Exec("DELETE FROM provider WHERE id = ?", {id}), ErrProviderNotFound);
  });
}

}  // namespace vennic::store
