import { render } from 'preact';
import { bridge } from './bridge';
import { PageStore } from './store/store';
import { App } from './ui/App';
import './fonts.css';
import './styles.css';

const root = document.getElementById('root');
if (root) render(<App store={new PageStore(bridge)} />, root);
