from vexa_core.schema.utils.analyzer import ArgUsages as ArgUsages
from vexa_core.schema.utils.analyzer import MethodSignature as MethodSignature
from vexa_core.schema.utils.analyzer import ParameterInfo as ParameterInfo
from vexa_core.schema.utils.analyzer import ParameterKind as ParameterKind
from vexa_core.schema.utils.analyzer import RunAnalyzer as RunAnalyzer
from vexa_core.schema.utils.analyzer import RunArgumentUsageType as RunArgumentUsageType
from vexa_core.schema.utils.analyzer import RunProfile as RunProfile
from vexa_core.schema.utils.analyzer import analyze_method as analyze_method
