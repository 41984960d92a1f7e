// A rotation of stored secrets: every new secret of connections, providers
// and alert destinations is written, or none is.
#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Status Store::ApplySecretRotation(const std::vector<SecretUpdate>& connections,
                                  const std::vector<SecretUpdate>& providers,
                                  const std::vector<SecretUpdate>& destinations) {
  // Holds references to the caller's lists and to the error constants, so a Target must not
  // outlive this call.
  struct Target {
    const std::vector<SecretUpdate>& updates;
    std::string_view sql;
    const Error& not_found;
  };
  const Target targets[] = {
      {connections, "UPDATE connection SET secret = ? WHERE id = ?", ErrConnectionNotFound},
      {providers, "UPDATE provider SET client_secret = ? WHERE id = ?", ErrProviderNotFound},
      {destinations, "UPDATE alert_destination SET secret = ? WHERE id = ?",
       ErrAlertDestinationNotFound},
  };
  return inTx([&](Tx& tx) -> Status {
    for (const Target& t : targets) {
      for (const SecretUpdate& u : t.updates) {
        // An id that matches no row ends the transaction with that family's error. If the second
        // provider id is unknown, the connections and the first provider, already updated in this
        // transaction, keep their old secrets too.
        VN_TRY(checkAffected(tx.Exec(t.sql, {u.secret, u.id}), t.not_found));
      }
    }
    return Ok();
  });
}

}  // namespace vennic::store
