import { render } from 'preact';
import '../styles/app.css';
import { createBridge } from './bridge';
import { App } from './views/App';
import './views/SettingsView';

const root = document.getElementById('app');
if (root) render(<App bridge={createBridge()} />, root);
