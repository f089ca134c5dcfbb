import { render } from 'preact';
import '../styles/app.css';
import { createBridge } from './bridge';
import { forwardToLog } from './lib/page_log';
import { App } from './views/App';

const bridge = createBridge();
if (bridge.available) forwardToLog(bridge.platform);
const root = document.getElementById('app');
if (root) render(<App bridge={bridge} />, root);
