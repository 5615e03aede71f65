// Marks the page as loaded so tests can tell the module script ran.
document.getElementById('app').textContent = 'fixture loaded — ✓'
window.__fixtureLoaded = true
