// What every js-libp2p test peer shares: the Node 20 polyfill (loaded before
// libp2p), a node with TCP, Noise and yamux, and the line protocol with the
// test: one JSON line out when ready, then one JSON command per stdin line
// answered with one JSON line, until stdin ends.
//
//   const { createNode, out, sleep, serveCommands } = await import('./peer_common.mjs')
await import('./polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { createInterface } = await import('node:readline')

export const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// A node listening on the given addresses. options are merged over the
// defaults; `transports` replaces TCP when given.
export async function createNode (listen, options = {}) {
  return createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...options
  })
}

// Prints hello, then answers each command with run's result merged into
// {"ok":true}, or {"ok":false,"error"}. Stops the node and exits when stdin
// ends.
export async function serveCommands (node, hello, run) {
  out(hello)
  const lines = createInterface({ input: process.stdin })
  for await (const line of lines) {
    if (line.trim() === '') continue
    try {
      out({ ok: true, ...(await run(JSON.parse(line))) })
    } catch (err) {
      out({ ok: false, error: String(err?.message ?? err) })
    }
  }
  await node.stop()
  process.exit(0)
}
