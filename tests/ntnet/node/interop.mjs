// Checks our NT4 server and client against a third-party NT4 client (ntcore-ts-client).
// Usage: node interop.mjs PEER, where PEER is our side (InteropPeer.cpp). The third-party
// client connects to our server, reads the values that our client published and publishes
// values that our client must receive. Everything runs on loopback and ends by itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';
import { NetworkTables, NetworkTablesTypeInfos } from 'ntcore-ts-client';

const kTimeoutMs = 30000;
const fail = (why) => {
  console.error(`interop: ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), kTimeoutMs).unref();

const freePort = () =>
  new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

const port = await freePort();
const peer = spawn(process.argv[2], [String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
peer.on('exit', (code) => {
  if (code !== 0) fail(`our peer exited with ${code}`);
});
const lines = readline.createInterface({ input: peer.stdout });
const received = [];
let peerDone;
const peerFinished = new Promise((resolve) => (peerDone = resolve));
let serverUp;
const serverReady = new Promise((resolve) => (serverUp = resolve));
lines.on('line', (line) => {
  if (line.startsWith('port ')) serverUp();
  else if (line === 'done') peerDone();
  else if (line === 'timeout') fail('our client did not receive the values');
  else received.push(line);
});
await serverReady;

const nt = NetworkTables.getInstanceByURI('127.0.0.1', port);
// Raw topics are left out: this client's MessagePack encoder sends an ArrayBuffer as an empty
// map, and its message check refuses the Uint8Array that its decoder makes of a received bin,
// so it can neither send nor receive a raw value (our side skips the map, as it must).
const types = {
  bool: NetworkTablesTypeInfos.kBoolean,
  int: NetworkTablesTypeInfos.kInteger,
  double: NetworkTablesTypeInfos.kDouble,
  string: NetworkTablesTypeInfos.kString,
};

// What our client published, read by exact name.
const expected = { bool: true, int: 42, double: 3.5, string: 'hello' };
const seen = {};
let allSeen;
const everythingSeen = new Promise((resolve) => (allSeen = resolve));
for (const [name, type] of Object.entries(types)) {
  nt.createTopic(`/interop/fromcpp/${name}`, type).subscribe((value) => {
    if (value === null || value === undefined) return;
    seen[name] = value;
    if (Object.keys(seen).length === Object.keys(types).length) allSeen();
  });
}

// What our client must receive.
const sent = { bool: false, int: -7, double: 2.25, string: 'world' };
for (const [name, type] of Object.entries(types)) {
  const topic = nt.createTopic(`/interop/fromjs/${name}`, type);
  await topic.publish();
  topic.setValue(sent[name]);
}

await everythingSeen;
assert.deepEqual(seen, expected);
await peerFinished;
assert.deepEqual(received, [
  'got bool false',
  'got int -7',
  'got double 2.25',
  'got string world',
]);
peer.stdin.end('\n');
peer.on('exit', (code) => {
  assert.equal(code, 0);
  console.log('interop: ok');
  process.exit(0);
});
