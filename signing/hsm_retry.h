#pragma once
// Token operations tried again when the token fails for a while.
//
// A token that several jobs use at once (a SoftHSM2 store, a p11-kit server,
// a network HSM) now and then fails an operation that works a moment later:
// its slots cannot be enumerated, the token is not found, a login fails
// other than for the PIN, CKR_GENERAL_ERROR, a dropped connection. Such a
// failure is retried with jittered backoff until a deadline. A failure that
// another try cannot mend (a wrong, locked or expired PIN, a mechanism or
// use the token refuses, an error outside the token) is never retried: a
// second wrong PIN brings the token closer to locking.
#include <functional>
#include <string>

// What a failed token operation left in OpenSSL's error queue.
enum ENUM_HSM_FAILURE {
    HSM_FAILURE_TRANSIENT,  // another try may work
    HSM_FAILURE_PIN,        // CKR_PIN_INCORRECT, _INVALID, _LEN_RANGE, _EXPIRED, _LOCKED
    HSM_FAILURE_REFUSED,    // the token refuses the mechanism or the key's use
    HSM_FAILURE_OTHER       // an error of the library outside the token
};

// Reads the error queue without taking anything from it.
ENUM_HSM_FAILURE hsm_failure_kind();

// Reason text of the token's own error code in the queue ("General Error",
// "Mechanism invalid"), or of the latest error when the token gave none;
// nothing is taken from the queue.
std::string hsm_failure_text();

// Seconds to keep retrying after the first failure of one operation: the
// value of VELLUM_HSM_RETRY_S (0 retries nothing), default 30. A value that
// is not a number of seconds gives the default, with one line on standard
// error.
double hsm_retry_seconds();

// Runs attempt, which prints nothing when it fails. In HSM mode, while it
// fails for a transient reason and the deadline has not passed, prints one
// line on standard error ("hsm: " + what + " failed (...), trying again in
// ..."), starts the engine afresh, waits and runs it again. The result is
// that of the last attempt; the errors of its failure stay in the queue.
// An hsm_retry inside an attempt runs its own attempt once, so that one
// deadline covers the whole operation.
bool hsm_retry(const std::string& what, const std::function<bool()>& attempt);
