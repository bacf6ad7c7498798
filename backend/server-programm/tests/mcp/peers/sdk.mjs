// The SDK a peer is built with: the pinned version named in MCP_SDK ("1.22.0", the default, or
// "1.32.3"), each installed from the lock file under its own package name.
const PAKETE = { '1.22.0': '@modelcontextprotocol/sdk', '1.32.3': 'mcp-sdk-neu' };

export function sdkPaket(version = process.env.MCP_SDK || '1.22.0') {
  const paket = PAKETE[version];
  if (!paket) throw new Error(`MCP_SDK ${version} ist nicht installiert`);
  return paket;
}

export const sdk = (teil, version) => import(`${sdkPaket(version)}/${teil}`);
