import { shellHandler } from './bridge';
import { startPage } from './page';
import { browserStorage } from './state/legacy';
import './styles.css';

startPage(document.getElementById('app')!, shellHandler(), browserStorage, {
  search: window.location.search,
  replace: (url) => window.history.replaceState(window.history.state, '', url),
});
