// What a map client did with the tiles of its view, written into #outcome for
// `chromium --dump-dom` to read: "done=true requested=N loaded=N failed=0 errors=0".
// It stays as it was when the client first reported the view complete.
class Outcome {
  constructor() {
    this.requestedTiles = new Set();
    this.loadedTiles = new Set();
    this.failedTiles = new Set();
    this.errors = [];
    this.done = false;
    window.addEventListener('error', (e) => this.error(e.message));
    window.addEventListener('unhandledrejection', (e) => this.error(e.reason));
    this.write();
  }
  requested(tile) { this.requestedTiles.add(tile); this.write(); }
  loaded(tile) { this.loadedTiles.add(tile); this.write(); }
  failed(tile) { this.failedTiles.add(tile); this.write(); }
  error(message) { this.errors.push(String(message)); this.write(); }
  finish() {
    if (this.done) return;
    this.done = true;
    document.getElementById('outcome').textContent = this.text();
  }
  write() {
    if (!this.done) document.getElementById('outcome').textContent = this.text();
  }
  text() {
    let text = `done=${this.done} requested=${this.requestedTiles.size} ` +
        `loaded=${this.loadedTiles.size} failed=${this.failedTiles.size} errors=${this.errors.length}`;
    if (this.errors.length > 0) text += ` first_error=${JSON.stringify(this.errors[0])}`;
    return text;
  }
}

// "z/x/y" of a tile URL such as http://127.0.0.1:8080/tiles/osm/2/1/3.png.
function tileOfUrl(url) {
  const match = /\/(\d+)\/(\d+)\/(\d+)\.png/.exec(url);
  return match ? `${match[1]}/${match[2]}/${match[3]}` : url;
}
