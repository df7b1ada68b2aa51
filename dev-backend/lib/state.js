'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The backend's data (devices, tokens, groups, messages, uploads) kept as one
// JSON file in the data folder, written whole to a temporary file and renamed.
class State {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.file = path.join(dataDir, 'state.json');
    fs.mkdirSync(dataDir, { recursive: true });
    this.data = {};
    if (fs.existsSync(this.file)) {
      try {
        this.data = JSON.parse(fs.readFileSync(this.file, 'utf8')) || {};
      } catch (err) {
        const aside = `${this.file}.unreadable-${Date.now()}`;
        fs.renameSync(this.file, aside);
        console.error(`state file unreadable, moved to ${aside}: ${err.message}`);
      }
    }
    this.timer = null;
  }

  // A named section of the data, created on first use.
  section(name, init) {
    if (!(name in this.data)) this.data[name] = init();
    return this.data[name];
  }

  replace(data) {
    this.data = data && typeof data === 'object' ? data : {};
    this.saveNow();
  }

  save() {
    if (this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.saveNow();
    }, 20);
  }

  saveNow() {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const tmp = `${this.file}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(this.data));
    fs.renameSync(tmp, this.file);
  }

  uploadsDir() {
    const dir = path.join(this.dataDir, 'uploads');
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  }
}

module.exports = { State };
