// Third-party clients against a running node: jayson over POST /rpc, plain fetch for the
// parse and batch errors, ws over /ws. Prints "N passed, M failed" and exits non-zero on a
// failure.
//   node native_rpc.mjs --rpc URL --ws URL [--treasury KEY] [--account KEY --tx BASE58 --signature SIG --amount N]
//     [--validator KEY --genesis HASH]
import jayson from 'jayson';
import WebSocket from 'ws';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL ${name}: ${detail === undefined ? '' : JSON.stringify(detail)}`);
  }
}

const client = jayson.client.http(args.rpc);
function rpc(request) {
  return new Promise((resolve, reject) => client.request(request, (err, reply) => (err ? reject(err) : resolve(reply))));
}
function rpcCall(method, params) {
  return new Promise((resolve, reject) =>
    client.request(method, params, (err, reply) => (err ? reject(err) : resolve(reply))));
}
async function postRaw(body) {
  const reply = await fetch(args.rpc, { method: 'POST', headers: { 'content-type': 'text/plain' }, body });
  return { status: reply.status, body: await reply.json() };
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function httpChecks() {
  const batch = [
    client.request('getSlot', [], 1, false),
    client.request('getBlockHeight', [], 2, false),
    client.request('getRecentBlockhash', [], 3, false),
    client.request('getBalance', [args.treasury ?? 'nobody'], 4, false),
  ];
  const replies = await rpc(batch);
  const byId = new Map(replies.map((r) => [r.id, r]));
  check('batch answers every id', [1, 2, 3, 4].every((id) => byId.has(id)), replies);
  check('getSlot is a number', Number.isInteger(byId.get(1)?.result), byId.get(1));
  check('getBlockHeight is a number', Number.isInteger(byId.get(2)?.result), byId.get(2));
  const recent = byId.get(3)?.result;
  check('getRecentBlockhash has a blockhash', typeof recent?.value?.blockhash === 'string', byId.get(3));
  check('getRecentBlockhash window', recent?.value?.lastValidSlot >= 2048, recent);
  const balance = byId.get(4)?.result;
  check('getBalance of the treasury', Number.isInteger(balance?.context?.slot) && balance?.value > 0, balance);

  const unknown = await rpcCall('noSuchMethod', []);
  check('unknown method', unknown.error?.code === -32601, unknown);
  const bad = await rpcCall('getBalance', [42]);
  check('bad params', bad.error?.code === -32602 && bad.error?.message === 'Expected [pubkey] params', bad);

  const parse = await postRaw('{');
  check('parse error', parse.status === 200 && parse.body.error?.code === -32700 && parse.body.id === null, parse);
  const empty = await postRaw('[]');
  check('empty batch', !Array.isArray(empty.body) && empty.body.error?.code === -32600, empty);
}

function openSocket(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    const queue = [];
    const waiters = [];
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      const at = waiters.findIndex((w) => w.match(message));
      if (at >= 0) waiters.splice(at, 1)[0].resolve(message);
      else queue.push(message);
    });
    socket.next = (match, ms = 60000) => {
      const at = queue.findIndex(match);
      if (at >= 0) return Promise.resolve(queue.splice(at, 1)[0]);
      return new Promise((res, rej) => {
        const waiter = { match, resolve: res };
        waiters.push(waiter);
        setTimeout(() => {
          const i = waiters.indexOf(waiter);
          if (i >= 0) {
            waiters.splice(i, 1);
            rej(new Error('no matching message'));
          }
        }, ms);
      });
    };
    socket.ask = (id, method, params) => {
      socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
      return socket.next((m) => m.id === id);
    };
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

async function wsChecks() {
  const socket = await openSocket(args.ws);
  const sub = await socket.ask(1, 'slotSubscribe', []);
  check('slotSubscribe gives a numeric id', Number.isInteger(sub.result), sub);
  const slots = [];
  for (let i = 0; i < 2; i += 1) {
    const note = await socket.next((m) => m.method === 'slotNotification' && m.params?.subscription === sub.result);
    slots.push(note.params.result.slot);
  }
  check('slot notifications rise', slots[1] > slots[0], slots);
  const unsub = await socket.ask(2, 'slotUnsubscribe', [sub.result]);
  check('slotUnsubscribe', unsub.result === true, unsub);

  if (args.tx) {
    const account = await socket.ask(3, 'accountSubscribe', [args.account, { encoding: 'base64' }]);
    check('accountSubscribe gives a numeric id', Number.isInteger(account.result), account);
    const sent = await rpcCall('sendTransaction', [args.tx]);
    check('sendTransaction answers the signature', sent.result === args.signature, sent);
    const note = await socket.next(
      (m) => m.method === 'accountNotification' && m.params?.subscription === account.result, 120000);
    check('account notification carries the new balance',
      note.params.result.value.pubkey === args.account && note.params.result.value.account.tessel === Number(args.amount),
      note);
    let status = null;
    for (let i = 0; i < 240 && status?.confirmationStatus !== 'finalized'; i += 1) {
      const reply = await rpcCall('getSignatureStatuses', [[args.signature]]);
      status = reply.result?.value?.[0] ?? null;
      if (status?.confirmationStatus !== 'finalized') await sleep(500);
    }
    check('the transfer is reported finalized', status?.confirmationStatus === 'finalized', status);
  }
  socket.close();
}

// After the transfer is final: the read methods over the block, history and validator.
async function readChecks() {
  const current = (await rpcCall('getSlot', [])).result;
  let block = null;
  let blockSlot = null;
  for (let top = current; top >= 0 && top > current - 2000 && block === null; top -= 100) {
    const batch = [];
    for (let s = top; s > top - 100 && s >= 0; s -= 1) batch.push(client.request('getBlock', [s], s, false));
    const replies = await rpc(batch);
    const hit = replies.filter((r) => r.result && r.result.transactions > 0).sort((a, b) => b.id - a.id)[0];
    if (hit) {
      block = hit.result;
      blockSlot = hit.id;
    }
  }
  check('getBlock finds the block of the transfer', block !== null && block.transactions >= 1, block);
  const history = await rpcCall('getSignaturesForAddress', [args.treasury, { limit: 5 }]);
  check('getSignaturesForAddress lists the transfer first', history.result?.[0]?.signature === args.signature, history);
  const tx = await rpcCall('getTransaction', [args.signature]);
  check('getTransaction returns it', tx.result?.transaction?.signatures?.[0] === args.signature, tx);

  const methods = [
    ['getHealth', []],
    ['getVersion', []],
    ['getGenesisHash', []],
    ['getVoteAccounts', []],
    ['getStakeAccount', [args.validator]],
    ['getEpochInfo', []],
    ['getLeaderSchedule', []],
    ['getBlock', [blockSlot ?? 0]],
    ['getSignaturesForAddress', [args.treasury, { limit: 1 }]],
    ['getTransaction', [args.signature]],
  ];
  const replies = await rpc(methods.map(([method, params], i) => client.request(method, params, 100 + i, false)));
  const byId = new Map(replies.map((r) => [r.id, r]));
  check('one batch answers every read method by id', methods.every((_, i) => byId.has(100 + i)), replies);
  const result = (name) => byId.get(100 + methods.findIndex(([m]) => m === name))?.result;
  check('getHealth is ok', result('getHealth') === 'ok', byId.get(100));
  check('getVersion matches', JSON.stringify(result('getVersion')) ===
    '{"feature-set":0,"velta-core":"1.0.0","velta-version":"0.1.0"}', result('getVersion'));
  check('getGenesisHash is the canonical hash', result('getGenesisHash') === args.genesis, result('getGenesisHash'));
  const vote = result('getVoteAccounts')?.current?.find((v) => v.votePubkey === args.validator);
  check('getVoteAccounts lists the validator with its stake', vote?.activatedStake > 0, result('getVoteAccounts'));
  const stake = result('getStakeAccount');
  check('getStakeAccount returns the self-delegation',
    stake?.validator === args.validator && stake?.delegations?.some((d) => d.delegator === args.validator), stake);
  const epoch = result('getEpochInfo');
  check('getEpochInfo places the slot', epoch?.epoch === Math.floor(epoch?.absoluteSlot / 172800), epoch);
  // The node builds the epoch's schedule a little after start-up: wait for it.
  let schedule = result('getLeaderSchedule');
  for (let i = 0; i < 240 && !schedule?.[args.validator]; i += 1) {
    await sleep(500);
    schedule = (await rpcCall('getLeaderSchedule', [])).result;
  }
  const now = (await rpcCall('getEpochInfo', [])).result;
  const led = schedule?.[args.validator] ?? [];
  check('getLeaderSchedule names the validator for the current slot',
    led.includes(now?.absoluteSlot), { slot: now?.absoluteSlot, count: led.length, keys: Object.keys(schedule ?? {}) });
  check('getBlock in the batch', result('getBlock')?.blockhash === block?.blockhash, result('getBlock'));
}

try {
  await httpChecks();
  await wsChecks();
  if (args.tx && args.validator) await readChecks();
} catch (e) {
  check('client run', false, String(e?.stack ?? e));
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
