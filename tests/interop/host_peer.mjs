// A js-libp2p peer for the host interop tests: TCP on loopback, Noise,
// yamux, identify, ping, perf and an echo protocol. It prints one JSON line with
// its peer ID and addresses, then answers one JSON command per stdin line
// with one JSON line on stdout. It stops when stdin ends.
//
//   {"cmd":"ping","addr":"/ip4/127.0.0.1/tcp/N/p2p/ID"}     -> {"ok":true,"rtt":ms}
//   {"cmd":"peer","id":"ID","protocol":"/x"}  (waits for identify to show /x)
//                                   -> {"ok":true,"protocols":[...],"addrs":[...],"agent":"..."}
//   {"cmd":"echo","addr":"...","streams":N,"size":bytes}     -> {"ok":true}
//   {"cmd":"hangup","id":"ID"}                               -> {"ok":true}
//   {"cmd":"perf","addr":"...","streams":N,"up":bytes,"down":bytes}
//                                   -> {"ok":true,"seconds":s}  (perf client, N streams at once)
const { createNode, sleep, serveCommands } = await import('./peer_common.mjs')

const { identify, identifyPush } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { peerIdFromString } = await import('@libp2p/peer-id')
const { multiaddr } = await import('@multiformats/multiaddr')
const { randomBytes } = await import('node:crypto')

const ECHO = '/divi/echo/1.0.0'
// The perf protocol, served by hand: @libp2p/perf is not among our packages.
const PERF = '/perf/1.0.0'

const node = await createNode(['/ip4/127.0.0.1/tcp/0'], {
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() }
})

await node.handle(ECHO, async (stream) => {
  try {
    for await (const buf of stream) {
      if (!stream.send(buf)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { maxInboundStreams: 256 })

await node.handle(PERF, async (stream) => {
  try {
    let header = Buffer.alloc(0)
    for await (const buf of stream) {
      if (header.length < 8) header = Buffer.concat([header, Buffer.from(buf.subarray())])
    }
    let left = header.readBigUInt64BE(0)
    const chunk = new Uint8Array(65536)
    while (left > 0n) {
      const n = left < 65536n ? Number(left) : 65536
      if (!stream.send(chunk.subarray(0, n))) await stream.onDrain()
      left -= BigInt(n)
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { maxInboundStreams: 256 })


async function echoOnce (addr, size) {
  const payload = randomBytes(size)
  const stream = await node.dialProtocol(multiaddr(addr), ECHO)
  const received = []
  let total = 0
  const reading = (async () => {
    for await (const buf of stream) {
      const bytes = buf.subarray()
      received.push(Buffer.from(bytes))
      total += bytes.length
    }
  })()
  for (let off = 0; off < size; off += 16384) {
    if (!stream.send(payload.subarray(off, Math.min(size, off + 16384)))) await stream.onDrain()
  }
  await stream.close()
  await reading
  if (total !== size || !Buffer.concat(received).equals(payload)) {
    throw new Error(`echo returned ${total} of ${size} bytes or different bytes`)
  }
}

// One perf exchange as the client: the download size as a big-endian
// 64-bit number, the upload, our end of the stream, then the download.
async function perfOnce (addr, up, down) {
  const stream = await node.dialProtocol(multiaddr(addr), PERF)
  let got = 0
  const reading = (async () => {
    for await (const buf of stream) got += buf.subarray().length
  })()
  const header = Buffer.alloc(8)
  header.writeBigUInt64BE(BigInt(down))
  if (!stream.send(header)) await stream.onDrain()
  const chunk = new Uint8Array(65536)
  for (let left = up; left > 0;) {
    const n = Math.min(left, chunk.length)
    if (!stream.send(chunk.subarray(0, n))) await stream.onDrain()
    left -= n
  }
  await stream.close()
  await reading
  if (got !== down) throw new Error(`perf downloaded ${got} of ${down} bytes`)
}

async function run (msg) {
  switch (msg.cmd) {
    case 'ping': {
      const rtt = await node.services.ping.ping(multiaddr(msg.addr))
      return { rtt }
    }
    case 'peer': {
      const id = peerIdFromString(msg.id)
      for (let i = 0; i < 100; i++) {
        try {
          const peer = await node.peerStore.get(id)
          if (msg.protocol == null || peer.protocols.includes(msg.protocol)) {
            const agent = peer.metadata.get('AgentVersion')
            return {
              protocols: peer.protocols,
              addrs: peer.addresses.map((a) => a.multiaddr.toString()),
              agent: agent == null ? '' : new TextDecoder().decode(agent)
            }
          }
        } catch {}
        await sleep(50)
      }
      throw new Error('peer not identified in time')
    }
    case 'echo': {
      const jobs = []
      for (let i = 0; i < msg.streams; i++) jobs.push(echoOnce(msg.addr, msg.size))
      await Promise.all(jobs)
      return {}
    }
    case 'perf': {
      const start = process.hrtime.bigint()
      const jobs = []
      for (let i = 0; i < msg.streams; i++) jobs.push(perfOnce(msg.addr, msg.up, msg.down))
      await Promise.all(jobs)
      return { seconds: Number(process.hrtime.bigint() - start) / 1e9 }
    }
    case 'hangup': {
      await node.hangUp(peerIdFromString(msg.id))
      return {}
    }
    default:
      throw new Error(`unknown command ${msg.cmd}`)
  }
}

await serveCommands(node, { id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) }, run)
