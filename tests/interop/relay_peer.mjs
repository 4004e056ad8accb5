// A js-libp2p peer for the circuit relay tests: TCP, Noise, yamux, identify
// and ping, plus either the relay service or the relay client.
//
//   node relay_peer.mjs relay <listen multiaddr>
//   node relay_peer.mjs client <listen multiaddr> [<relay p2p multiaddr>]
//
// It prints one JSON line {"id","addrs"} once it listens (a client given a
// relay waits until its relayed address is there), then answers one JSON
// command per stdin line with one JSON line. It stops when stdin ends.
//
//   {"cmd":"ping","addr":"<p2p multiaddr>"}  -> {"ok":true,"rtt":ms,"remote":"<remote addr of the connection>"}
//   {"cmd":"addrs"}                          -> {"ok":true,"addrs":[...]}
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { circuitRelayServer, circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
const { multiaddr } = await import('@multiformats/multiaddr')
const { createInterface } = await import('node:readline')

const [mode, listen, relay] = process.argv.slice(2)
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const listenAddrs = [listen]
if (mode === 'client' && relay) listenAddrs.push(`${relay}/p2p-circuit`)

const services = { identify: identify(), ping: ping() }
if (mode === 'relay') {
  // A VPN relay: no data or time limit per circuit.
  services.relay = circuitRelayServer({ reservations: { applyDefaultLimit: false } })
}

const node = await createLibp2p({
  addresses: { listen: listenAddrs },
  transports: mode === 'client' ? [tcp(), circuitRelayTransport()] : [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Nothing but what the test gives: no bootstrap, no discovery.
  connectionGater: { denyDialMultiaddr: () => false },
  services
})

const addrs = () => node.getMultiaddrs().map((a) => a.toString())
if (mode === 'client' && relay) {
  for (let i = 0; i < 300 && !addrs().some((a) => a.includes('/p2p-circuit')); i++) await sleep(100)
}
out({ id: node.peerId.toString(), addrs: addrs() })

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try {
    cmd = JSON.parse(line)
    if (cmd.cmd === 'ping') {
      const ma = multiaddr(cmd.addr)
      const rtt = await node.services.ping.ping(ma, { signal: AbortSignal.timeout(30000) })
      const conns = node.getConnections().filter((c) => ma.toString().endsWith(c.remotePeer.toString()))
      out({ ok: true, rtt, remote: conns.map((c) => c.remoteAddr.toString()) })
    } else if (cmd.cmd === 'addrs') {
      out({ ok: true, addrs: addrs() })
    } else {
      out({ ok: false, error: `unknown command ${cmd.cmd}` })
    }
  } catch (err) {
    out({ ok: false, error: String(err?.message ?? err) })
  }
}
await node.stop()
process.exit(0)
