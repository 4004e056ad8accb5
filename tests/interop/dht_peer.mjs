// A js-libp2p peer for the DHT and AutoNAT interop tests: TCP, Noise,
// yamux, identify, ping, the Kademlia DHT (server mode, every address kept)
// and AutoNAT. Listens on the address given as the first argument
// (default 127.0.0.1, any port), prints one JSON line with its peer ID and
// addresses, then answers one JSON command per stdin line with one JSON
// line. It stops when stdin ends.
//
//   {"cmd":"connect","addr":"/ip4/.../p2p/ID"}          -> {"ok":true}
//   {"cmd":"provide","cid":"bafk..."}                   -> {"ok":true}
//   {"cmd":"findProviders","cid":"bafk...","limit":N}   -> {"ok":true,"providers":[{"id","addrs"}]}
//   {"cmd":"findPeer","id":"ID"}                        -> {"ok":true,"addrs":[...]}
//   {"cmd":"peer","id":"ID","protocol":"/x"}  (waits until identify shows /x)
//                                                       -> {"ok":true,"protocols":[...]}
//   {"cmd":"routing"}                                   -> {"ok":true,"peers":[ids in the DHT table]}
//   {"cmd":"addrs"}                                     -> {"ok":true,"addrs":[{"addr","verified","type"}]}
const { createNode, sleep, serveCommands } = await import('./peer_common.mjs')

const { identify, identifyPush } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { kadDHT, passthroughMapper } = await import('@libp2p/kad-dht')
const { autoNAT } = await import('@libp2p/autonat')
const { peerIdFromString } = await import('@libp2p/peer-id')
const { multiaddr } = await import('@multiformats/multiaddr')
const { CID } = await import('multiformats/cid')

const listen = process.argv[2] ?? '/ip4/127.0.0.1/tcp/0'

const node = await createNode([listen], {
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper }),
    autonat: autoNAT({ startupDelay: 100, refreshInterval: 60000 })
  }
})


async function run (msg) {
  switch (msg.cmd) {
    case 'connect': {
      await node.dial(multiaddr(msg.addr))
      return {}
    }
    case 'provide': {
      await node.contentRouting.provide(CID.parse(msg.cid), { signal: AbortSignal.timeout(30000) })
      return {}
    }
    case 'findProviders': {
      const providers = []
      for await (const p of node.contentRouting.findProviders(CID.parse(msg.cid), { signal: AbortSignal.timeout(30000) })) {
        if (!providers.some((x) => x.id === p.id.toString())) {
          providers.push({ id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })
        }
        if (providers.length >= (msg.limit ?? 20)) break
      }
      return { providers }
    }
    case 'findPeer': {
      const p = await node.peerRouting.findPeer(peerIdFromString(msg.id), { signal: AbortSignal.timeout(30000) })
      return { addrs: p.multiaddrs.map((a) => a.toString()) }
    }
    case 'peer': {
      const id = peerIdFromString(msg.id)
      for (let i = 0; i < 100; i++) {
        try {
          const peer = await node.peerStore.get(id)
          if (msg.protocol == null || peer.protocols.includes(msg.protocol)) return { protocols: peer.protocols }
        } catch {}
        await sleep(50)
      }
      throw new Error('peer not identified in time')
    }
    case 'routing': {
      const peers = []
      for (const bucket of node.services.dht.routingTable.kb.toIterable()) peers.push(bucket.peerId.toString())
      return { peers }
    }
    case 'addrs': {
      const list = node.components.addressManager.getAddressesWithMetadata()
      return { addrs: list.map((a) => ({ addr: a.multiaddr.toString(), verified: a.verified, type: a.type })) }
    }
    default:
      throw new Error(`unknown command ${msg.cmd}`)
  }
}

await serveCommands(node, { id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) }, run)
