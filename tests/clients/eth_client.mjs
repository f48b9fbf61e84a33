// An unchanged Ethereum client (ethers 6) against a running node's /eth endpoint: a value
// transfer, the Counter contract (deploy, calls, logs, a filter subscription, a revert) and a
// Token transfer estimate. Prints "N passed, M failed" and exits non-zero on a failure.
//   node eth_client.mjs --url URL --key HEX
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL ${name}: ${detail === undefined ? '' : String(detail)}`);
  }
}

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), 'contracts');
const artifact = (name) => JSON.parse(fs.readFileSync(path.join(folder, `${name}.json`), 'utf8'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const CHAIN_ID = 7789n;
const WAIT_MS = 90_000;

// The endpoint admits a limited number of requests a minute per client: poll gently.
const provider = new ethers.JsonRpcProvider(args.url, undefined, { pollingInterval: 1000, staticNetwork: false });
const wallet = new ethers.Wallet(args.key, provider);
let sent = 0;

async function mined(tx) {
  sent += 1;
  const receipt = await tx.wait(1, WAIT_MS);
  return receipt;
}

async function funded() {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if ((await provider.getBalance(wallet.address)) > 0n) return true;
    await sleep(2000);
  }
  return false;
}

async function run() {
  check('the wallet is funded', await funded(), wallet.address);
  const network = await provider.getNetwork();
  check('getNetwork is chain 7789', network.chainId === CHAIN_ID, network.chainId);

  const recipient = ethers.Wallet.createRandom().address;
  const value = ethers.parseUnits('3', 'gwei');
  const before = await provider.getBalance(recipient);
  const transfer = await mined(await wallet.sendTransaction({ to: recipient, value }));
  check('value transfer mined with status 1', transfer !== null && transfer.status === 1, transfer?.status);
  const after = await provider.getBalance(recipient);
  check('recipient balance rises by the value', after - before === value, `${before} -> ${after}`);

  const counterArtifact = artifact('Counter');
  const factory = new ethers.ContractFactory(counterArtifact.abi, counterArtifact.bytecode, wallet);
  const counter = await factory.deploy();
  sent += 1;
  await counter.waitForDeployment();
  const address = await counter.getAddress();
  check('Counter deployed', ethers.isAddress(address) && (await provider.getCode(address)) !== '0x', address);

  const first = await mined(await counter.increment());
  const second = await mined(await counter.increment());
  check('two increments mined', first?.status === 1 && second?.status === 1, `${first?.status} ${second?.status}`);
  const current = await counter.value();
  check('value() through eth_call is 2', current === 2n, current);

  const events = await counter.queryFilter(counter.filters.Incremented(), first.blockNumber, second.blockNumber);
  check('queryFilter finds both Incremented events', events.length === 2, events.length);
  if (events.length === 2) {
    check('events carry block numbers', events[0].blockNumber === first.blockNumber && events[1].blockNumber === second.blockNumber,
      `${events[0].blockNumber}/${first.blockNumber} ${events[1].blockNumber}/${second.blockNumber}`);
    check('events carry log indexes', events.every((e) => Number.isInteger(e.index) && e.index >= 0), events.map((e) => e.index));
    check('events carry the counter values', events[0].args.value === 1n && events[1].args.value === 2n,
      events.map((e) => e.args.value));
  }

  const heard = new Promise((resolve) => {
    counter.on('Incremented', (by, newValue) => resolve(newValue));
  });
  const third = await mined(await counter.increment());
  const heardValue = await Promise.race([heard, sleep(WAIT_MS).then(() => 'timeout')]);
  check('subscription receives the third increment', third?.status === 1 && heardValue === 3n, heardValue);
  await counter.removeAllListeners();

  try {
    await counter.fail();
    check('fail() rejects', false, 'it resolved');
  } catch (error) {
    const text = `${error.reason ?? ''} ${error.shortMessage ?? ''} ${error.message ?? ''}`;
    check('fail() rejects with the reason text', text.includes('counter: fail called'), text);
  }

  const tokenArtifact = artifact('Token');
  const tokenFactory = new ethers.ContractFactory(tokenArtifact.abi, tokenArtifact.bytecode, wallet);
  const token = await tokenFactory.deploy(1_000_000n);
  sent += 1;
  await token.waitForDeployment();
  const estimate = await token.transfer.estimateGas(recipient, 10n);
  check('Token transfer estimate is at least 21,000', estimate >= 21000n, estimate);

  const unknown = await provider.getTransactionReceipt('0x' + 'ab'.repeat(32));
  check('receipt of an unknown hash is null', unknown === null, JSON.stringify(unknown));
  const count = await provider.getTransactionCount(wallet.address);
  check('transaction count equals the transactions sent', count === sent, `${count} != ${sent}`);
}

try {
  await run();
} catch (error) {
  failed += 1;
  console.log(`FAIL unexpected error: ${error.stack ?? error}`);
}
provider.destroy();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
