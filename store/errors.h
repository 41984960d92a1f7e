// The store's fixed error values. Callers compare with err.Is(ErrX), never
// with the text: ErrAllowedDomainNotFound and ErrDomainNotFound share theirs.
#pragma once

#include "base/error.h"

namespace vennic::store {

inline const Error ErrAppNotFound = Error::Shared("app not found");
inline const Error ErrAppNameInUse = Error::Shared("app name already in use");
inline const Error ErrSnapshotNotFound = Error::Shared("snapshot not found");
inline const Error ErrMoveNotFound = Error::Shared("move not found");
inline const Error ErrNodeNotFound = Error::Shared("node not found");
inline const Error ErrProxyNotFound = Error::Shared("proxy not found");
inline const Error ErrUserNotFound = Error::Shared("user not found");
inline const Error ErrTokenNotFound = Error::Shared("token not found");
inline const Error ErrKeyNotFound = Error::Shared("key not found");
inline const Error ErrConnectionNotFound = Error::Shared("connection not found");
inline const Error ErrConnectionNameInUse =
    Error::Shared("you already have a connection with that name");
inline const Error ErrProviderNotFound = Error::Shared("provider not found");
inline const Error ErrProviderNameInUse =
    Error::Shared("you already have a provider with that name");
inline const Error ErrAllowedDomainNotFound = Error::Shared("domain not found");
inline const Error ErrDomainNotFound = Error::Shared("domain not found");
inline const Error ErrDomainInUse = Error::Shared("domain already in use");
inline const Error ErrAlertNotFound = Error::Shared("alert not found");
inline const Error ErrAlertNotPaused = Error::Shared("alert type is not paused");
inline const Error ErrNoAlertDefault = Error::Shared("no alert default recorded");
inline const Error ErrAlertDestinationNotFound = Error::Shared("alert destination not found");

// The database layer's own answer for a single-row read that finds no row,
// where a method has no not-found value of its kind.
inline const Error ErrNoRows = Error::Shared("sql: no rows in result set");

// Returned by every method called after Close.
inline const Error ErrStoreClosed = Error::Shared("database is closed");

}  // namespace vennic::store
