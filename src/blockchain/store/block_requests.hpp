#pragma once
// De-duplication of block requests to peers: a hash marked as requested is not requested again
// for 2 whole seconds. Two process-wide marks tables, each behind its own mutex.
#include <cstddef>
#include <string_view>

namespace velta::blockchain {

// False while either table holds a mark of the hash younger than 2 whole seconds; drops a
// stale mark from the second table.
bool should_request_block(std::string_view hash);
// Records the hash with the current instant in both tables.
void mark_block_requested(std::string_view hash);
// Forgets the in-flight mark of the hash (its response arrived); nothing when there is none.
void clear_block_in_flight(std::string_view hash);
// Marks in the in-flight table; the gauge block_requests_in_flight follows it.
std::size_t block_requests_in_flight();
// Forgets every mark; for tests.
void clear_block_request_marks_for_testing();

}  // namespace velta::blockchain
