#include "api/multisig_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace velta::api {
namespace multisig_route_detail {

using velta::json::Presence;
using velta::json::Reader;

struct CreateBody {
  std::vector<std::string> owners;
  std::uint32_t threshold = 0;
};
struct ProposeBody {
  std::string multisig_address;
  std::string to;
  u128 amount = 0;
  std::string proposer;
  std::optional<std::string> memo;
};
struct ApproveBody {
  std::string proposal_id;
  std::string owner;
  std::string signature;
};

template <class T>
velta::json::JStatus store(velta::json::JResult<T>&& value, T& dst) {
  return velta::json::assign(dst, std::move(value));
}

constexpr auto R = Presence::Required;

const velta::json::RecordTable<CreateBody, 2> kCreateBody{
    "MultisigCreateBody",
    {{{"owners", R, [](Reader& r, CreateBody& b) { return store(velta::json::read_text_list(r), b.owners); }, nullptr},
      {"threshold", R, [](Reader& r, CreateBody& b) { return store(velta::json::read_u32(r), b.threshold); }, nullptr}}}};
const velta::json::RecordTable<ProposeBody, 5> kProposeBody{
    "MultisigProposeBody",
    {{{"multisig_address", R,
       [](Reader& r, ProposeBody& b) { return store(velta::json::read_text(r), b.multisig_address); }, nullptr},
      {"to", R, [](Reader& r, ProposeBody& b) { return store(velta::json::read_text(r), b.to); }, nullptr},
      {"amount", R, [](Reader& r, ProposeBody& b) { return store(r.read_u128(), b.amount); }, nullptr},
      {"proposer", R, [](Reader& r, ProposeBody& b) { return store(velta::json::read_text(r), b.proposer); }, nullptr},
      {"memo", Presence::Optional,
       [](Reader& r, ProposeBody& b) { return store(velta::json::read_optional(r, velta::json::read_text), b.memo); }, nullptr}}}};
const velta::json::RecordTable<ApproveBody, 3> kApproveBody{
    "MultisigApproveBody",
    {{{"proposal_id", R, [](Reader& r, ApproveBody& b) { return store(velta::json::read_text(r), b.proposal_id); }, nullptr},
      {"owner", R, [](Reader& r, ApproveBody& b) { return store(velta::json::read_text(r), b.owner); }, nullptr},
      {"signature", R, [](Reader& r, ApproveBody& b) { return store(velta::json::read_text(r), b.signature); }, nullptr}}}};

template <class Rec, std::size_t N>
velta::json::JResult<Rec> read_body(const http::Request& req, const velta::json::RecordTable<Rec, N>& table) {
  return velta::json::read_whole_text(req.body, [&table](Reader& r) { return velta::json::read_record(r, table); });
}

http::Response body_refusal(const velta::json::Error& error) {
  return http::standard_rejection_reply(
      http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + error.to_string(), {}});
}

http::Response not_initialized() { return json_reply(nlohmann::json{{"error", "Multisig not initialized"}}, 503); }
http::Response refused(const MultisigError& error) { return json_reply(nlohmann::json{{"error", error.text}}, 400); }

using ManagerSource = std::function<std::shared_ptr<MultisigManager>()>;

http::Response create_reply(const ManagerSource& source, const http::Request& req) {
  auto body = read_body(req, kCreateBody);
  if (!body) return body_refusal(body.error());
  const auto manager = source();
  if (!manager) return not_initialized();
  auto account = manager->create_multisig_account(std::move(body->owners), body->threshold);
  if (!account) return refused(account.error());
  return json_reply(nlohmann::json{{"address", account->address},
                                   {"owners", account->owners},
                                   {"status", "ok"},
                                   {"threshold", account->threshold}},
                    201);
}

http::Response propose_reply(const ManagerSource& source, const http::Request& req) {
  auto body = read_body(req, kProposeBody);
  if (!body) return body_refusal(body.error());
  const auto manager = source();
  if (!manager) return not_initialized();
  auto proposal = manager->create_multisig_proposal(body->multisig_address, std::move(body->to), body->proposer,
                                                    body->amount, std::move(body->memo));
  if (!proposal) return refused(proposal.error());
  return json_reply(nlohmann::json{{"amount", u128_reply_value(proposal->amount)},
                                   {"multisig_address", proposal->multisig_address},
                                   {"proposal_id", proposal->proposal_id},
                                   {"status", "ok"},
                                   {"to", proposal->to}},
                    201);
}

http::Response approve_reply(const ManagerSource& source, const http::Request& req) {
  auto body = read_body(req, kApproveBody);
  if (!body) return body_refusal(body.error());
  const auto manager = source();
  if (!manager) return not_initialized();
  auto proposal = manager->approve_multisig_proposal(body->proposal_id, body->owner, std::move(body->signature));
  if (!proposal) return refused(proposal.error());
  return json_reply(nlohmann::json{{"approvals", proposal->approvals.size()},
                                   {"executed", proposal->executed},
                                   {"proposal_id", proposal->proposal_id},
                                   {"status", "ok"}});
}

http::Response account_reply(const ManagerSource& source, const std::string& address) {
  const auto manager = source();
  if (!manager) return not_initialized();
  const auto account = manager->get_multisig_account(address);
  if (!account) return json_reply(nlohmann::json{{"error", "Multisig account not found"}}, 404);
  std::string out;
  velta::json::Writer w(out);
  w.begin_object();
  w.key("address");
  w.string(account->address);
  w.key("owners");
  w.begin_array();
  for (const auto& owner : account->owners) w.string(owner);
  w.end_array();
  w.key("threshold");
  w.u64(account->threshold);
  w.key("execution_count");
  w.u64(account->execution_count);
  w.key("created_at");
  w.u64(account->created_at);
  w.end_object();
  return http::Response::json(std::move(out));
}

nlohmann::json proposal_object(const MultisigProposal& p) {
  nlohmann::json approvals = nlohmann::json::object();
  for (const auto& [owner, signature] : p.approvals) approvals[owner] = signature;
  return nlohmann::json{{"amount", u128_reply_value(p.amount)},
                        {"approvals", std::move(approvals)},
                        {"created_at", p.created_at},
                        {"executed", p.executed},
                        {"execution_count", p.execution_count},
                        {"memo", p.memo ? nlohmann::json(*p.memo) : nlohmann::json(nullptr)},
                        {"multisig_address", p.multisig_address},
                        {"proposal_id", p.proposal_id},
                        {"proposer", p.proposer},
                        {"to", p.to}};
}

http::Response proposals_reply(const ManagerSource& source, const std::string& address) {
  const auto manager = source();
  if (!manager) return not_initialized();
  nlohmann::json proposals = nlohmann::json::array();
  for (const auto& p : manager->list_multisig_proposals(address)) proposals.push_back(proposal_object(p));
  const std::size_t count = proposals.size();
  return json_reply(
      nlohmann::json{{"count", count}, {"multisig_address", address}, {"proposals", std::move(proposals)}});
}

http::Response stats_reply(const ManagerSource& source) {
  const auto manager = source();
  if (!manager) return not_initialized();
  const MultisigStats s = manager->multisig_stats();
  std::string out;
  velta::json::Writer w(out);
  w.begin_object();
  w.key("total_accounts");
  w.u64(s.total_accounts);
  w.key("total_proposals");
  w.u64(s.total_proposals);
  w.key("pending_proposals");
  w.u64(s.pending_proposals);
  w.key("executed_proposals");
  w.u64(s.executed_proposals);
  w.end_object();
  return http::Response::json(std::move(out));
}

}  // namespace multisig_route_detail

void add_multisig_route_handlers(std::map<std::string, http::Handler>& handlers, MultisigRouteSources sources) {
  using namespace multisig_route_detail;
  const ManagerSource m = std::move(sources.manager);
  handlers.try_emplace("POST /multisig/create", [m](const http::Request& req, const http::PathParams&) {
    return ready_response(create_reply(m, req));
  });
  handlers.try_emplace("POST /multisig/propose", [m](const http::Request& req, const http::PathParams&) {
    return ready_response(propose_reply(m, req));
  });
  handlers.try_emplace("POST /multisig/approve", [m](const http::Request& req, const http::PathParams&) {
    return ready_response(approve_reply(m, req));
  });
  handlers.try_emplace("GET /multisig/account/{address}", [m](const http::Request&, const http::PathParams& params) {
    return ready_response(account_reply(m, params.at(0)));
  });
  handlers.try_emplace("GET /multisig/proposals/{address}", [m](const http::Request&, const http::PathParams& params) {
    return ready_response(proposals_reply(m, params.at(0)));
  });
  handlers.try_emplace("GET /multisig/stats", [m](const http::Request&, const http::PathParams&) {
    return ready_response(stats_reply(m));
  });
}

}  // namespace velta::api
