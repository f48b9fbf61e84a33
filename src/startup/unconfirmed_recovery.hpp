#pragma once
// Start-up recovery of the transactions an earlier run acknowledged but did not commit: each
// entry of `unconfirmed_transactions` that no stored block holds is admitted again when it
// still passes a submission's checks; every other entry is removed.
#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}

namespace velta::startup {

struct UnconfirmedRecovery {
  std::size_t readmitted = 0;
  std::size_t in_block = 0;    // committed, or held by a recent stored block
  std::size_t refused = 0;     // failed the admission checks
  std::size_t unreadable = 0;  // the stored value does not decode
  std::size_t removed() const { return in_block + refused + unreadable; }
};

// Admits one stored transaction again; the error is the reason it was refused.
using StoredTxReadmission = std::function<runtime::Task<Status>(transaction::Transaction)>;

// The stored transactions in key order: those in `confirmed_transactions` or in a stored
// block of the transaction de-duplication window below the newest stored block are removed,
// the others go through `readmit` one at a time, and each refusal is logged with its reason
// and removed. Ends with one line giving both counts. Errors: the family is missing, or
// reading or removing fails.
runtime::Task<Result<UnconfirmedRecovery>> readmit_unconfirmed_transactions(std::shared_ptr<storage::Database> db,
                                                                            StoredTxReadmission readmit);

// The node's recovery: readmission through the submission checks of the process (the fabric,
// the balance cache and account stores); a failure is logged and start-up goes on.
runtime::Task<void> recover_unconfirmed_transactions(std::shared_ptr<storage::Database> db);

}  // namespace velta::startup
