// Service worker of the web client. The server rewrites the next line with a content version.
const FASSUNG = 'entwicklung';

// Nothing is cached yet: every request goes to the network as without a worker. The worker only
// takes over at once so that a newer version replaces an older one without a second reload.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('message', (e) => {
  if (e.data === 'fassung') e.source?.postMessage({ fassung: FASSUNG });
});
