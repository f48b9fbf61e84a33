#include "vornic/engine/own_vote_services.hpp"

#include <mutex>

#include "consensus/vote_gate.hpp"

namespace velta::vornic {
namespace {

struct OwnVoteServiceCell {
  std::mutex mutex;
  OwnVoteServices services;
};

OwnVoteServiceCell& own_vote_service_cell() {
  static OwnVoteServiceCell cell;
  return cell;
}

OwnVoteServices own_vote_services_copy() {
  auto& cell = own_vote_service_cell();
  std::lock_guard lock(cell.mutex);
  return cell.services;
}

}  // namespace

OwnVoteServices set_own_vote_services(OwnVoteServices services) {
  auto& cell = own_vote_service_cell();
  std::lock_guard lock(cell.mutex);
  std::swap(cell.services, services);
  return services;
}

bool own_vote_gate_open() {
  auto gate = own_vote_services_copy().vote_gate;
  return gate ? gate() : consensus::vote_gate_open();
}

VoteBroadcast own_vote_broadcast() { return own_vote_services_copy().broadcast; }

LiveVoteVerifier live_vote_verifier() { return own_vote_services_copy().verify_block; }

}  // namespace velta::vornic
