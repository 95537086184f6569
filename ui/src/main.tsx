import { createRoot } from 'react-dom/client';
import App from './App';
import { installStaticHolder } from './shell/pageConfig';

installStaticHolder();
createRoot(document.getElementById('root')!).render(<App />);
