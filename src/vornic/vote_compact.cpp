#include "vornic/vote_compact.hpp"

namespace velta::vornic {

codec::CompactResult<Bytes> encode_signed_vote(const SignedVote& vote) { return codec::compact_encode(vote); }

codec::CompactResult<SignedVote> decode_signed_vote(ByteView bytes) {
  return codec::compact_decode<SignedVote>(bytes);
}

codec::CompactResult<Bytes> encode_signed_votes(const std::vector<SignedVote>& votes, codec::CompactOptions options) {
  return codec::compact_encode(votes, options);
}

codec::CompactResult<std::vector<SignedVote>> decode_signed_votes(ByteView bytes) {
  return codec::compact_decode<std::vector<SignedVote>>(bytes);
}

codec::CompactResult<Bytes> encode_vote_message(const VoteMessage& vote, codec::CompactOptions options) {
  return codec::compact_encode(vote, options);
}

codec::CompactResult<VoteMessage> decode_vote_message(ByteView bytes) {
  return codec::compact_decode<VoteMessage>(bytes);
}

}  // namespace velta::vornic
