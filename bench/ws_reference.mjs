// Reference for the mesh benchmarks: a minimal secure-WebSocket echo built
// with the `ws` package, server and client on loopback in one process.
// Prints one JSON line: the round trip of a 300-byte text message (mean
// and median, microseconds) and the time to send 20 MiB and get a short
// answer (mean, milliseconds).
//
// Usage: node ws_reference.mjs cert.pem key.pem [rounds]
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { once } from 'node:events';
import { WebSocketServer, WebSocket } from 'ws';

const [certFile, keyFile, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 2000);
const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 << 20 });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    // Echo small messages; answer a large one with a short acknowledgement.
    if (data.length > 4096) ws.send('ok');
    else ws.send(data, { binary: isBinary });
  });
});
server.listen(0, '127.0.0.1');
await once(server, 'listening');

const ws = new WebSocket(`wss://127.0.0.1:${server.address().port}`, {
  rejectUnauthorized: false,
  perMessageDeflate: false,
  maxPayload: 64 << 20,
});
await once(ws, 'open');

const reply = () => once(ws, 'message');
const nowUs = () => Number(process.hrtime.bigint()) / 1000;

const text = 'x'.repeat(300);
for (let i = 0; i < 200; i++) {
  const r = reply();
  ws.send(text);
  await r;
}
const rtt = [];
for (let i = 0; i < rounds; i++) {
  const start = nowUs();
  const r = reply();
  ws.send(text);
  await r;
  rtt.push(nowUs() - start);
}
rtt.sort((a, b) => a - b);

const big = Buffer.alloc(20 << 20, 7);
const bigMs = [];
for (let i = 0; i < 6; i++) {
  const start = nowUs();
  const r = reply();
  ws.send(big, { binary: true });
  await r;
  if (i > 0) bigMs.push((nowUs() - start) / 1000);  // the first one warms up
}

console.log(JSON.stringify({
  rttMeanUs: rtt.reduce((a, b) => a + b, 0) / rtt.length,
  rttMedianUs: rtt[rtt.length >> 1],
  big20MiBMs: bigMs.reduce((a, b) => a + b, 0) / bigMs.length,
}));
ws.close();
server.close();
process.exit(0);
