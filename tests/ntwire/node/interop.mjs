// Checks the wire codecs against independent implementations: the `ws` WebSocket client and
// server, and the `@msgpack/msgpack` encoder and decoder. Usage: node interop.mjs DRIVER
// Everything runs on the loopback interface and ends by itself.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { decodeMulti, encode } from '@msgpack/msgpack';
import { WebSocket, WebSocketServer } from 'ws';

const driver = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'wire-interop-'));
const run = (...args) => execFileSync(driver, args).toString();
const lines = (text) => text.split('\n').filter((l) => l !== '');
const [newest, older] = lines(run('protocols'));
const kTimeoutMs = 20000;

// "kind code length sum [text]", as the driver prints frame events.
function event(kind, code, payload) {
  const bytes = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  let sum = 0;
  for (const b of bytes) sum += b;
  const head = `${kind} ${code} ${bytes.length} ${sum}`;
  return bytes.length <= 32 ? `${head} ${bytes.toString()}` : head;
}

// Resolves once `done(bytes)` holds for what the socket received, or fails after a timeout.
function collect(socket, done) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const timer = setTimeout(() => reject(new Error('timed out waiting for the peer')), kTimeoutMs);
    const check = () => {
      const all = Buffer.concat(chunks);
      if (done(all)) {
        clearTimeout(timer);
        resolve(all);
      }
    };
    socket.on('data', (d) => { chunks.push(d); check(); });
    socket.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks)); });
  });
}

const headEnd = (bytes) => {
  const i = bytes.indexOf('\r\n\r\n');
  return i < 0 ? -1 : i + 4;
};

const big = Buffer.alloc(70000);
for (let i = 0; i < big.length; ++i) big[i] = i % 251;

async function clientToOurServer() {
  // A raw socket plays the server: it answers the upgrade itself and records what follows.
  // Masked frame sizes are known, so the capture ends when the close frame is in.
  const frameBytes = (payload) =>
    payload + 4 + (payload < 126 ? 2 : payload <= 0xffff ? 4 : 10);
  const expected = [9, 300, 1, 6, 5, 70000, 5].reduce((n, p) => n + frameBytes(p), 0);
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const accepted = new Promise((r) => server.once('connection', r));
  const client = new WebSocket(`ws://127.0.0.1:${server.address().port}/nt/js%20client`,
                               [newest, older]);
  client.on('error', () => {});
  const socket = await accepted;
  let head = Buffer.alloc(0);
  const answer = (data) => {
    head = Buffer.concat([head, data]);
    const end = headEnd(head);
    if (end < 0) return;
    socket.off('data', answer);
    const key = /sec-websocket-key: *(\S+)/i.exec(head.subarray(0, end).toString())[1];
    const accept = crypto.createHash('sha1')
      .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
                 `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n` +
                 `Sec-WebSocket-Protocol: ${newest}\r\n\r\n`);
  };
  socket.on('data', answer);
  client.on('open', () => {
    client.send('hello \u20ac');
    client.send(Buffer.alloc(300, 7));
    client.ping('p');
    client.send('frag1-', { fin: false });
    client.send('frag2', { fin: true });
    client.send(big);
    client.close(1000, 'bye');
  });
  const captured = await collect(socket, (all) => {
    const end = headEnd(all);
    return end >= 0 && all.length - end >= expected;
  });
  socket.destroy();
  client.terminate();
  server.close();

  const file = path.join(work, 'client-to-server.bin');
  fs.writeFileSync(file, captured);
  assert.deepEqual(lines(run('server-stream', file)), [
    `upgrade 101 ${newest} js client`,
    event('text', 0, 'hello \u20ac'),
    event('binary', 0, Buffer.alloc(300, 7)),
    event('ping', 0, 'p'),
    event('text', 0, 'frag1-frag2'),
    event('binary', 0, big),
    event('close', 1000, 'bye'),
  ]);
}

async function serverToOurClient() {
  const expected = 10 + (10 + 70000) + 3 + 3 + 3 + 9;  // unmasked frames sent below
  const wss = new WebSocketServer({
    port: 0,
    host: '127.0.0.1',
    handleProtocols: (offered) => (offered.has(newest) ? newest : false),
  });
  await new Promise((r) => wss.once('listening', r));
  wss.on('connection', (peer, request) => {
    assert.equal(request.url, '/nt/interop%20client');
    peer.send('text \u20ac');
    peer.send(big);
    peer.ping('x');
    peer.send('a', { fin: false });
    peer.send('b', { fin: true });
    peer.close(1001, 'going');
  });
  const out = run('request', `127.0.0.1:${wss.address().port}`);
  const newline = out.indexOf('\n');
  const key = out.slice(0, newline);
  const socket = net.connect(wss.address().port, '127.0.0.1');
  socket.on('connect', () => socket.write(out.slice(newline + 1)));
  const captured = await collect(socket, (all) => {
    const end = headEnd(all);
    return end >= 0 && all.length - end >= expected;
  });
  socket.destroy();
  for (const peer of wss.clients) peer.terminate();
  wss.close();

  const file = path.join(work, 'server-to-client.bin');
  fs.writeFileSync(file, captured);
  assert.deepEqual(lines(run('client-stream', file, key)), [
    `upgrade accepted ${newest}`,
    event('text', 0, 'text \u20ac'),
    event('binary', 0, big),
    event('ping', 0, 'x'),
    event('text', 0, 'ab'),
    event('close', 1001, 'going'),
  ]);
}

function messagePack() {
  // JavaScript numbers: whole doubles are encoded as integers, others as float 64.
  const theirs = [
    [1, 100, 1, 3], [2, 100, 1, 1.5], [3, 100, 2, -70000], [4, 100, 4, 'str'],
    [5, 100, 5, new Uint8Array([1, 2, 3])], [6, 100, 17, [1, 2.5]], [7, 100, 20, ['a', 'b']],
    [8, 100, 16, [true, false]], [9, 100, 3, 0.5], [10, 100, 18, [1, -2, 3000000000]],
    [11, 100, 0, 'x'], [12, 100, 2, 1.5], [-1, 12345678901, 2, 42],
  ];
  const file = path.join(work, 'theirs.msgpack');
  fs.writeFileSync(file, Buffer.concat(theirs.map((m) => Buffer.from(encode(m)))));
  assert.deepEqual(lines(run('decode', file)), [
    '1 100 double 3', '2 100 double 1.5', '3 100 int -70000', '4 100 string str',
    '5 100 raw 1,2,3', '6 100 double[] 1,2.5', '7 100 string[] a,b', '8 100 boolean[] 1,0',
    '9 100 float 0.5', '10 100 int[] 1,-2,3000000000',
    'problem value does not match its type', 'problem value does not match its type',
    '-1 12345678901 int 42',
  ]);

  const ours = path.join(work, 'ours.msgpack');
  run('encode', ours);
  const decoded = [...decodeMulti(fs.readFileSync(ours))].map(
    (m) => m.map((v) => (v instanceof Uint8Array ? Array.from(v) : v)));
  assert.deepEqual(decoded, [
    [1, 100, 1, 3], [2, 5000000000, 2, -70000], [3, 0, 3, 0.25], [4, 1, 4, 'h\u00e9llo'],
    [5, 1, 5, [9, 8, 7]], [6, 1, 17, [1, 2.5]], [7, 1, 18, [-1, 300, -5000000000]],
    [8, 1, 19, [0.5]], [9, 1, 20, ['a', 'b\u00e9']], [10, 1, 16, [true, false]],
    [11, 1, 0, true], [-1, 12345, 2, 987654321],
  ]);
}

try {
  await clientToOurServer();
  await serverToOurClient();
  messagePack();
  console.log('wire interop: 3 passed, 0 failed');
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
